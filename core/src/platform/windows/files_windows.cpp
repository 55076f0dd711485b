#include "windows_support.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/files.h"
#include "quillmoor/anonymous_file.h"

namespace quillmoor::platform {
namespace {

using windows::extended_length;
using windows::last_error;
using windows::system_error;

// The system reports a missing last component and a missing parent folder with different codes.
bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Also true for a junction or folder link, which carries the directory attribute; false when the
// attributes can't be read.
bool is_folder_at(const std::wstring& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Tries the deepest folder first and climbs only while parents are missing. With only C:\a
// present, C:\a\b\c fails, the recursive call creates C:\a\b, and the second attempt creates c.
std::error_code create_folder_chain(const std::filesystem::path& folder) {
  const std::wstring target = extended_length(folder);
  if (CreateDirectoryW(target.c_str(), nullptr)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::filesystem::path parent = folder.parent_path();
    // The parent of a root is the root itself, so a missing drive ends the climb here instead of
    // recursing forever.
    if (parent.empty() || parent == folder) return system_error(error);
    if (auto parent_error = create_folder_chain(parent)) return parent_error;
    if (CreateDirectoryW(target.c_str(), nullptr)) return {};
    error = GetLastError();
  }
  // Another process may have created the folder in the meantime, which counts as success; a file
  // of that name does not.
  if (error == ERROR_ALREADY_EXISTS && is_folder_at(target)) return {};
  return system_error(error);
}

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Expected<std::vector<std::wstring>, std::error_code> child_names(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  FindHandle find{
      FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0)};
  if (find.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::wstring>{};
    return unexpected(system_error(error));
  }
  std::vector<std::wstring> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (FindNextFileW(find.get(), &found));
  if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) return unexpected(system_error(error));
  return names;
}

std::error_code remove_entry(const std::wstring& target);

// Stops at the first entry that can't be removed; those deleted before it stay deleted.
std::error_code remove_children(const std::wstring& folder) {
  auto names = child_names(folder);
  if (!names) return names.error();
  for (const auto& name : *names)
    if (auto error = remove_entry(folder + L"\\" + name)) return error;
  return {};
}

// Opened as the reparse point itself and marked for deletion: RemoveDirectoryW
// goes through a symbolic link on some systems (Wine), to the folder it leads to.
std::error_code remove_link(const std::wstring& target) {
  windows::UniqueHandle link{CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (!link) return last_error();
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return last_error();
  return {};
}

// A link or junction is removed itself; what it points to is left alone.
std::error_code remove_entry(const std::wstring& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return is_missing(error) ? std::error_code{} : system_error(error);
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(target.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link) return remove_link(target);
  if (folder) {
    if (auto error = remove_children(target)) return error;
  }
  const BOOL removed = folder ? RemoveDirectoryW(target.c_str()) : DeleteFileW(target.c_str());
  if (!removed) return last_error();
  return {};
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array kBare = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  static constexpr std::array kNumbered = {"COM", "LPT"};
  // Besides 1 to 9 the system also treats the superscript digits as port numbers.
  static constexpr std::array kPortNumbers = {"1", "2", "3", "4",        "5",        "6",
                                              "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  for (std::string_view name : kBare)
    if (upper == name) return true;
  for (std::string_view prefix : kNumbered) {
    if (!std::string_view(upper).starts_with(prefix)) continue;
    const std::string_view number = std::string_view(upper).substr(prefix.size());
    for (std::string_view digit : kPortNumbers)
      if (number == digit) return true;
  }
  return false;
}

bool has_forbidden_character(std::string_view component) {
  return std::any_of(component.begin(), component.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; the test for c > 0 keeps them
    // from counting as control characters.
    return (c > 0 && c < 0x20) || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
  });
}

// The system strips a trailing dot or space, refuses control characters and
// wildcard or redirection characters in names, and a device name stays a
// device whatever extension follows it ("NUL.txt", "con .log").
bool is_unrepresentable_component(std::string_view component) {
  // back() needs a non-empty component, which the caller ensures. "." and ".." end in a dot, so
  // they are rejected here too.
  if (component.back() == '.' || component.back() == ' ') return true;
  if (has_forbidden_character(component)) return true;
  // Cuts at the first dot, not the last: "NUL.tar.gz" gives "NUL", and "con .log" gives "con " and
  // then "con".
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return is_reserved_device_name(stem);
}

// Call before zip_error_fini. The system error code stays empty because libzip reports its own
// pair of codes.
ArchiveOpenError zip_failure(zip_error_t* error) {
  return {{}, zip_error_code_zip(error), zip_error_code_system(error)};
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
  }
  return *this;
}

// A close error is lost here and in move assignment; a caller who needs it calls close() first.
OutputFile::~OutputFile() { close(); }

std::error_code OutputFile::write_all(const void* data, std::size_t size) {
  return windows::write_all_to(handle_, data, size);
}

std::error_code OutputFile::flush_to_disk() {
  if (!FlushFileBuffers(handle_)) return last_error();
  return {};
}

// May be called repeatedly. The member is cleared before CloseHandle runs, so even a failed close
// is not tried again on the same handle.
std::error_code OutputFile::close() {
  if (handle_ == INVALID_HANDLE_VALUE) return {};
  if (!CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE))) return last_error();
  return {};
}

// Removes the old entry instead of truncating it, so other hard links to the old file keep their
// contents and a link's target is not written. A file that appears between the two calls makes
// CREATE_NEW fail. The unnamed number has no effect here.
Expected<OutputFile, std::error_code> create_output_file(const std::filesystem::path& path, std::uint32_t) {
  const std::wstring target = extended_length(path);
  if (!DeleteFileW(target.c_str()) && !is_missing(GetLastError())) return unexpected(last_error());
  HANDLE handle = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return unexpected(last_error());
  return OutputFile{handle};
}

std::error_code flush_file(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access, though nothing is written.
  HANDLE handle = CreateFileW(extended_length(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  std::error_code error;
  if (!FlushFileBuffers(handle)) error = last_error();
  CloseHandle(handle);
  return error;
}

Expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(extended_length(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION information;
  const bool read = GetFileInformationByHandle(handle, &information);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!read) return unexpected(system_error(error));
  const auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  // FILETIME counts 100 ns steps from 1601; nanoseconds from 1970 as on POSIX.
  constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
  const auto time = (static_cast<std::int64_t>(
                         join(information.ftLastWriteTime.dwHighDateTime, information.ftLastWriteTime.dwLowDateTime)) -
                     kFrom1601To1970) *
                    100;
  const DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return FileIdentity{join(information.nFileSizeHigh, information.nFileSizeLow), time,
                      join(information.nFileIndexHigh, information.nFileIndexLow), 0,
                      (information.dwFileAttributes & not_regular) == 0};
}

std::uint32_t creation_mask() { return 0; }

// Made absolute first, so that climbing through missing parents ends at a root and not at an empty
// path.
std::error_code create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return error;
  return create_folder_chain(absolute.lexically_normal());
}

// Unlike create_folders, this fails when the folder already exists and does not create missing
// parents.
std::error_code create_private_folder(const std::filesystem::path& folder) {
  if (CreateDirectoryW(extended_length(folder).c_str(), nullptr)) return {};
  return windows::portable_error(GetLastError());
}

// MoveFileExW will not move a folder onto an existing one, not even an empty
// one, so an empty folder at the target goes first. Without
// MOVEFILE_COPY_ALLOWED a move to another volume fails instead of copying.
std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = extended_length(from);
  const std::wstring target = extended_length(to);
  // Checked before the target is touched, so a missing source doesn't cost the empty folder there.
  if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
  // A folder with contents survives this call, and the move below then reports the conflict.
  if (is_folder_at(target)) RemoveDirectoryW(target.c_str());
  // Write-through: the move is on the disk when the call returns, as a folder
  // flush after a rename gives on POSIX.
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return windows::portable_error(GetLastError());
}

std::error_code remove_tree(const std::filesystem::path& path) { return remove_entry(extended_length(path)); }

Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(extended_length(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return EntryKind::Missing;
    return unexpected(system_error(error));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
}

namespace {

// The final path of an existing file or folder, links resolved, in its plain
// form: "C:\...", or "\\server\share\..." for a network share.
Expected<std::filesystem::path, std::error_code> final_path_of(const std::filesystem::path& path) {
  windows::UniqueHandle handle{CreateFileW(extended_length(path).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (!handle) return unexpected(last_error());
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), text.data(), static_cast<DWORD>(text.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return unexpected(last_error());
    if (length < text.size()) {
      text.resize(length);
      break;
    }
    text.resize(length + 1);
  }
  if (text.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path{L"\\\\" + text.substr(8)};
  if (text.starts_with(L"\\\\?\\")) return std::filesystem::path{text.substr(4)};
  return std::filesystem::path{text};
}

}  // namespace

Expected<std::filesystem::path, std::error_code> real_location(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return unexpected(error);
  // The deepest part that exists is resolved; the rest is joined below it.
  std::filesystem::path existing = absolute;
  std::filesystem::path tail;
  for (;;) {
    auto kind = entry_kind(existing);
    if (!kind) return unexpected(kind.error());
    if (*kind != EntryKind::Missing) break;
    if (!existing.has_relative_path()) return absolute;
    tail = tail.empty() ? existing.filename() : existing.filename() / tail;
    existing = existing.parent_path();
  }
  auto real = final_path_of(existing);
  if (!real) return unexpected(real.error());
  return tail.empty() ? *real : *real / tail;
}

// Splits at both separators and skips empty components: "a//NUL.txt/" checks "a" and "NUL.txt",
// and the second makes it true.
bool is_unrepresentable_entry_name(std::string_view name) {
  while (!name.empty()) {
    const std::size_t end = name.find_first_of("/\\");
    const std::string_view component = name.substr(0, end);
    if (!component.empty() && is_unrepresentable_component(component)) return true;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return false;
}

Expected<std::filesystem::path, std::error_code> path_from_utf8(std::string_view text) {
  if (text.empty()) return std::filesystem::path{};
  const int length = static_cast<int>(text.size());
  // The flag makes malformed UTF-8 fail; replacement characters could turn different names into
  // the same path. This first call only measures.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
  return std::filesystem::path{std::move(wide)};
}

// Gives a key for comparing, not a path to open: "Dir\File.TXT" becomes "DIR/FILE.TXT". Relative
// paths and ".." are not resolved.
std::string comparable_path(const std::filesystem::path& path) {
  std::wstring folded = path.generic_wstring();
  if (!folded.empty()) {
    const int length = static_cast<int>(folded.size());
    // NTFS compares names by its own upper-case table; the invariant locale's is the same for every script.
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, folded.c_str(), length, folded.data(), length, nullptr,
                  nullptr, 0);
  }
  return windows::utf8_from_wide(folded);
}

std::string path_to_utf8(const std::filesystem::path& path) { return windows::utf8_from_wide(path.native()); }

std::string generic_path_to_utf8(const std::filesystem::path& path) {
  std::string text = path_to_utf8(path);
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so only real backslashes match.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A positioned ReadFile on a synchronous handle moves the handle's position,
// so it is put back: libzip reads through a duplicate that shares it.
Expected<std::size_t, std::error_code> read_archive_at(const AnonymousFile& file, std::uint64_t offset, void* data,
                                                       std::size_t size) {
  LARGE_INTEGER zero{}, position{};
  // Moving by zero from the current position just reads that position.
  if (!SetFilePointerEx(file.native_handle(), zero, &position, FILE_CURRENT)) return unexpected(last_error());
  std::size_t filled = 0;
  std::error_code failure;
  while (filled < size) {
    OVERLAPPED at{};
    const std::uint64_t from = offset + filled;
    // The offset travels in two halves: 5368709120 (5 GiB) gives OffsetHigh 1 and Offset
    // 1073741824.
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD count = 0;
    // ReadFile takes a 32-bit count, so larger requests go in pieces of at most 1 GiB.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - filled, std::size_t{1} << 30));
    if (!ReadFile(file.native_handle(), static_cast<char*>(data) + filled, chunk, &count, &at)) {
      // Reaching the end is no failure: the caller gets a count below size, or 0 when offset lies
      // at or past the end.
      if (GetLastError() != ERROR_HANDLE_EOF) failure = last_error();
      break;
    }
    if (count == 0) break;
    filled += count;
  }
  SetFilePointerEx(file.native_handle(), position, nullptr, FILE_BEGIN);
  if (failure) return unexpected(failure);
  return filled;
}

Expected<std::uint64_t, std::error_code> archive_file_size(const AnonymousFile& file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.native_handle(), &size)) return unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Expected<::zip*, ArchiveOpenError> open_archive_reader(const AnonymousFile& file) {
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), file.native_handle(), GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return unexpected(ArchiveOpenError{last_error()});
  windows::UniqueHandle owned{duplicate};

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_win32handle_create(owned.get(), 0, 0, &error);
  if (source == nullptr) {
    const ArchiveOpenError failure = zip_failure(&error);
    zip_error_fini(&error);
    return unexpected(failure);
  }
  // From here the source closes the duplicate, and the archive the source.
  owned.release();
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    const ArchiveOpenError failure = zip_failure(&error);
    zip_error_fini(&error);
    return unexpected(failure);
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace quillmoor::platform
