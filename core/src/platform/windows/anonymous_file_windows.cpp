#include "windows_support.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "platform/temp_names.h"
#include "quillmoor/anonymous_file.h"

namespace quillmoor {
namespace {

// Exclusive, not shared with any other opener, and gone when the last handle
// closes; not inheritable, so a started game never holds it open.
HANDLE create_delete_on_close(const std::filesystem::path& path) {
  return CreateFileW(platform::windows::extended_length(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

}  // namespace

Expected<AnonymousFile, std::error_code> AnonymousFile::create() {
  auto folder = platform::system_temp_folder();
  if (!folder) return unexpected(folder.error());

  HANDLE handle = INVALID_HANDLE_VALUE;
  auto path = platform::create_with_temp_name(*folder, [&handle](const std::filesystem::path& candidate) {
    handle = create_delete_on_close(candidate);
    return handle == INVALID_HANDLE_VALUE ? platform::windows::portable_error(GetLastError()) : std::error_code{};
  });
  if (!path) return unexpected(path.error());
  return AnonymousFile(handle, *path);
}

AnonymousFile::AnonymousFile(NativeHandle handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), path_(std::move(other.path_)) {}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
  if (this != &other) {
    // The previous handle is closed when this block ends, which lets the system delete the
    // previous file.
    platform::windows::UniqueHandle closing{handle_};
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    path_ = std::move(other.path_);
  }
  return *this;
}

AnonymousFile::~AnonymousFile() { platform::windows::UniqueHandle closing{handle_}; }

std::error_code AnonymousFile::write_all(std::span<const std::byte> bytes) {
  return write_all(bytes.data(), bytes.size());
}

std::error_code AnonymousFile::write_all(const void* data, std::size_t size) {
  return platform::windows::write_all_to(handle_, data, size);
}

}  // namespace quillmoor
