#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/files.h"
#include "platform/posix/unique_fd.h"
#include "quillmoor/anonymous_file.h"

namespace quillmoor::platform {
namespace {

std::error_code last_system_error() { return {errno, std::system_category()}; }

// Only a hint, so its result is not looked at: where the file system cannot,
// the install's flush does all the work.
void start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// A failed close goes unnoticed here; callers that need the result must call close() themselves.
OutputFile::~OutputFile() { close(); }

std::error_code OutputFile::write_all(const void* data, std::size_t size) {
  return detail::write_all(handle_, data, size);
}

std::error_code OutputFile::flush_to_disk() {
  if (::fsync(handle_) != 0) return last_system_error();
  return {};
}

std::error_code OutputFile::close() {
  if (handle_ < 0) return {};
  start_writeback(handle_);
  // The handle becomes -1 before the result is known, so a failed close is never retried on a
  // number the system may have given to another file.
  if (::close(std::exchange(handle_, -1)) != 0) return last_system_error();
  return {};
}

Expected<OutputFile, std::error_code> create_output_file(const std::filesystem::path& path,
                                                         std::uint32_t executable_bits) {
  // Removing the old name first gives the output a new inode: other hard links keep their content,
  // and a symbolic link is replaced instead of followed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(last_system_error());
  // The umask trims this mode: 0755 contributes 0111 and asks for 0777, which a umask of 022 turns
  // into 0755, while 0644 asks for 0666 and ends as 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(0666 | (executable_bits & 0111)));
  if (fd < 0) return unexpected(last_system_error());
  return OutputFile{fd};
}

std::error_code flush_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_system_error();
  std::error_code error;
  // The sync's error is captured first, since close() may change errno.
  if (::fdatasync(fd) != 0) error = last_system_error();
  ::close(fd);
  return error;
}

Expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  // lstat describes a symbolic link itself, so a link comes out as not regular.
  if (::lstat(path.c_str(), &status) != 0) return unexpected(last_system_error());
  const auto ns = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
  };
  return FileIdentity{static_cast<std::uint64_t>(status.st_size), ns(status.st_mtim),
                      static_cast<std::uint64_t>(status.st_ino), ns(status.st_ctim), S_ISREG(status.st_mode)};
}

std::string comparable_path(const std::filesystem::path& path) { return generic_path_to_utf8(path); }

// Read from /proc, since umask() can only be read by setting it, which would
// race with the other threads creating files.
std::uint32_t creation_mask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  char line[256];
  unsigned mask = 022;
  // A line such as "Umask: 0022" is parsed as octal and gives 022; if no line matches, the initial
  // value stands.
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  std::fclose(status);
  return mask & 0777;
}

std::error_code create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return error;
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
  // Unlike create_folders(), this fails when the folder exists or its parent is missing, so
  // success means the folder is new.
  if (::mkdir(folder.c_str(), 0700) != 0) return last_system_error();
  return {};
}

std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return error;
}

std::error_code remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error;
}

Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
    return unexpected(last_system_error());
  }
  if (S_ISLNK(status.st_mode)) return EntryKind::Link;
  return S_ISDIR(status.st_mode) ? EntryKind::Folder : EntryKind::File;
}

Expected<std::filesystem::path, std::error_code> real_location(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  if (error) return unexpected(error);
  return real;
}

bool is_unrepresentable_entry_name(std::string_view) { return false; }

Expected<std::filesystem::path, std::error_code> path_from_utf8(std::string_view text) {
  return std::filesystem::path{text};
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::string generic_path_to_utf8(const std::filesystem::path& path) { return path.generic_string(); }

Expected<std::size_t, std::error_code> read_archive_at(const AnonymousFile& file, std::uint64_t offset, void* data,
                                                       std::size_t size) {
  std::size_t filled = 0;
  if (auto error = detail::read_at(file.native_handle(), data, size, offset, filled)) return unexpected(error);
  return filled;
}

Expected<std::uint64_t, std::error_code> archive_file_size(const AnonymousFile& file) {
  struct stat status {};
  if (::fstat(file.native_handle(), &status) != 0) return unexpected(last_system_error());
  return static_cast<std::uint64_t>(status.st_size);
}

Expected<::zip*, ArchiveOpenError> open_archive_reader(const AnonymousFile& file) {
  detail::UniqueFd duplicate{::fcntl(file.native_handle(), F_DUPFD_CLOEXEC, 0)};
  if (!duplicate) return unexpected(ArchiveOpenError{last_system_error()});
  int code = ZIP_ER_OK;
  zip_t* archive = zip_fdopen(duplicate.get(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ArchiveOpenError failure{{}, zip_error_code_zip(&error), zip_error_code_system(&error)};
    zip_error_fini(&error);
    return unexpected(failure);
  }
  duplicate.release();
  return archive;
}

}  // namespace quillmoor::platform
