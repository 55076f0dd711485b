#include "windows_support.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/storage.h"

namespace quillmoor::platform {
namespace {

using windows::extended_length;
using windows::last_error;
using windows::system_error;
using windows::UniqueHandle;

// Flushes one file or folder by handle. Folders need backup semantics to open.
std::error_code flush_entry(const std::wstring& target, bool folder) {
  UniqueHandle handle{CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL,
                                  nullptr)};
  if (!handle) return last_error();
  if (!FlushFileBuffers(handle.get())) return last_error();
  return {};
}

// Walks the tree depth first and stops at the first error. A folder's children are listed in full
// and the search handle is closed before descending, so a deep tree does not hold one open search
// per level.
std::error_code flush_folder_entries(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? std::error_code{} : system_error(error);
  }
  std::vector<std::pair<std::wstring, bool>> children;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    children.emplace_back(folder + L"\\" + std::wstring(name), is_folder);
  } while (FindNextFileW(find, &found));
  // Read before FindClose, which may change the last error. A code other than ERROR_NO_MORE_FILES
  // means the listing is incomplete.
  const DWORD ended = GetLastError();
  FindClose(find);
  if (ended != ERROR_NO_MORE_FILES) return system_error(ended);
  for (const auto& [child, is_folder] : children) {
    if (auto error = is_folder ? flush_folder_entries(child) : flush_entry(child, false)) return error;
  }
  return {};
}

// The first call has no buffer and serves to learn the size; the second fills it. The buffer holds
// the TOKEN_USER together with the SID it points to, so it must outlive every use of that SID.
// Null means failure.
std::unique_ptr<std::byte[]> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<std::byte[]>(size);
  if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

}  // namespace

Expected<VolumeSpace, std::error_code> volume_space(const std::filesystem::path& path) {
  const std::wstring target = extended_length(path);
  std::wstring volume(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(target.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    return unexpected(last_error());
  // The call writes a null-terminated string into a larger buffer; the padding after it must go
  // before the text becomes a path.
  volume.resize(wcslen(volume.c_str()));
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(target.c_str(), &available, nullptr, nullptr)) return unexpected(last_error());
  // Shown to the player as "C:\", not in its extended-length form.
  if (volume.starts_with(L"\\\\?\\") && !volume.starts_with(L"\\\\?\\Volume")) volume.erase(0, 4);
  return VolumeSpace{std::filesystem::path(volume), available.QuadPart};
}

// NTFS writes folder entries through its journal; what a power cut can lose is
// file data still in the cache, so every file is flushed. The renames that
// follow are made write-through (rename_folder).
std::error_code flush_tree(const std::filesystem::path& folder) {
  return flush_folder_entries(extended_length(folder));
}

std::error_code flush_folder(const std::filesystem::path&) { return {}; }

// Has three outcomes: an error, an empty optional when another handle holds the lock, or a
// LockFile that owns the handle. A missing file is created.
Expected<std::optional<LockFile>, std::error_code> LockFile::try_lock(const std::filesystem::path& path) {
  UniqueHandle handle{CreateFileW(extended_length(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!handle) return unexpected(last_error());
  // Offset zero with both halves of the length at their maximum covers the file however far it
  // grows.
  OVERLAPPED whole_file{};
  if (!LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole_file)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<LockFile>{};
    return unexpected(system_error(error));
  }
  return std::optional<LockFile>{LockFile{handle.release()}};
}

LockFile::LockFile(LockFile&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

// Closing the handle releases the lock.
LockFile::~LockFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Reads from offset zero wherever the file pointer is, and returns at most limit bytes: with a
// limit of 64, a 5-byte file gives 5 characters and a 100-byte file its first 64. An empty file
// ends in ERROR_HANDLE_EOF, which counts as empty text.
Expected<std::string, std::error_code> LockFile::read_text(std::size_t limit) const {
  std::string text(limit, '\0');
  OVERLAPPED from_start{};
  DWORD count = 0;
  if (!ReadFile(handle_, text.data(), static_cast<DWORD>(limit), &count, &from_start)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return unexpected(system_error(error));
    count = 0;
  }
  text.resize(count);
  return text;
}

// Cuts the file to nothing before writing, so a shorter text leaves no tail of the old one: "77"
// over "12345" would otherwise read "77345". A failed write can leave the file empty or partly
// written.
std::error_code LockFile::write_text(std::string_view text) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) return last_error();
  return windows::write_all_to(handle_, text.data(), text.size());
}

Expected<bool, std::error_code> owned_by_current_user(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring target = extended_length(path);
  const DWORD status = GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return unexpected(system_error(status));
  // owner points into this descriptor, so it has to stay allocated until EqualSid has run.
  std::unique_ptr<void, decltype(&LocalFree)> owned_descriptor{descriptor, &LocalFree};

  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return unexpected(last_error());
  UniqueHandle token{token_handle};
  auto user = token_user(token.get());
  if (!user) return unexpected(last_error());
  // Compares with the user's own SID: a path owned by a group, such as Administrators, gives false
  // even for its members.
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid) != FALSE;
}

}  // namespace quillmoor::platform
