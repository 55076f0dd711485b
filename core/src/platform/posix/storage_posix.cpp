#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "platform/storage.h"

namespace quillmoor::platform {
namespace {

std::error_code last_system_error() { return {errno, std::system_category()}; }

// Walks up while the parent lies on the same device: the top is the mount point.
std::filesystem::path mount_point_of(std::filesystem::path path, dev_t device) {
  struct stat parent_status {};
  // With /home mounted apart, /home/user/games climbs to /home and stops, since / has another
  // device number. The root is its own parent, which also ends the loop.
  while (path.has_parent_path() && path.parent_path() != path) {
    if (::stat(path.parent_path().c_str(), &parent_status) != 0 || parent_status.st_dev != device) break;
    path = path.parent_path();
  }
  return path;
}

Expected<detail::UniqueFd, std::error_code> open_folder(const std::filesystem::path& folder) {
  detail::UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return unexpected(last_system_error());
  return fd;
}

}  // namespace

Expected<VolumeSpace, std::error_code> volume_space(const std::filesystem::path& path) {
  std::error_code error;
  // Without normalizing, a path such as /data/x/../y would climb through x/.. instead of its real
  // parents.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return unexpected(error);
  struct statvfs volume {};
  struct stat status {};
  if (::statvfs(absolute.c_str(), &volume) != 0 || ::stat(absolute.c_str(), &status) != 0)
    return unexpected(last_system_error());
  // f_bavail counts blocks open to ordinary users: 1000 blocks of 4096 bytes give 4,096,000.
  return VolumeSpace{mount_point_of(absolute, status.st_dev),
                     static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize)};
}

std::error_code flush_tree(const std::filesystem::path& folder) {
  auto fd = open_folder(folder);
  if (!fd) return fd.error();
  // syncfs writes back the whole file system holding the folder, so no walk over the files is
  // needed.
  if (::syncfs(fd->get()) != 0) return last_system_error();
  return {};
}

std::error_code flush_folder(const std::filesystem::path& folder) {
  auto fd = open_folder(folder);
  if (!fd) return fd.error();
  // On a folder, fsync saves its entries, such as names just created or renamed, not the contents
  // of the files.
  if (::fsync(fd->get()) != 0) return last_system_error();
  return {};
}

Expected<std::optional<LockFile>, std::error_code> LockFile::try_lock(const std::filesystem::path& path) {
  detail::UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd) return unexpected(last_system_error());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // An empty optional means another open of the file holds the lock, which is not an error.
    if (errno == EWOULDBLOCK) return std::optional<LockFile>{};
    return unexpected(last_system_error());
  }
  return std::optional<LockFile>{LockFile{fd.release()}};
}

LockFile::LockFile(LockFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LockFile::~LockFile() {
  if (handle_ >= 0) ::close(handle_);
}

Expected<std::string, std::error_code> LockFile::read_text(std::size_t limit) const {
  std::string text(limit, '\0');
  std::size_t filled = 0;
  if (auto error = detail::read_at(handle_, text.data(), limit, 0, filled)) return unexpected(error);
  text.resize(filled);
  return text;
}

std::error_code LockFile::write_text(std::string_view text) {
  // ftruncate leaves the offset where it was; without the seek, a second write would start past a
  // gap of zero bytes.
  if (::ftruncate(handle_, 0) != 0 || ::lseek(handle_, 0, SEEK_SET) != 0) return last_system_error();
  return detail::write_all(handle_, text.data(), text.size());
}

Expected<bool, std::error_code> owned_by_current_user(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return unexpected(last_system_error());
  return status.st_uid == ::geteuid();
}

}  // namespace quillmoor::platform
