#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/temp_names.h"
#include "quillmoor/anonymous_file.h"

namespace quillmoor {
namespace {

std::error_code last_system_error() { return {errno, std::system_category()}; }

}  // namespace

Expected<AnonymousFile, std::error_code> AnonymousFile::create() {
  auto folder = platform::system_temp_folder();
  if (!folder) return unexpected(folder.error());

  int fd = -1;
  auto path = platform::create_with_temp_name(*folder, [&fd](const std::filesystem::path& candidate) {
    fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? last_system_error() : std::error_code{};
  });
  if (!path) return unexpected(path.error());

  // Unlinked at once, so the file can never outlive its descriptor.
  AnonymousFile file(fd, *path);
  if (::unlink(path->c_str()) != 0) return unexpected(last_system_error());
  return file;
}

AnonymousFile::AnonymousFile(NativeHandle handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AnonymousFile::~AnonymousFile() {
  if (handle_ >= 0) ::close(handle_);
}

std::error_code AnonymousFile::write_all(std::span<const std::byte> bytes) {
  return write_all(bytes.data(), bytes.size());
}

std::error_code AnonymousFile::write_all(const void* data, std::size_t size) {
  return detail::write_all(handle_, data, size);
}

}  // namespace quillmoor
