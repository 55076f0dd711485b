#include "tmpfs_mount.h"

#ifndef _WIN32
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

namespace quillmoor::test {

#ifdef _WIN32

TmpfsMount::TmpfsMount(std::filesystem::path mount_point, const std::string&)
    : mount_point_(std::move(mount_point)), failure_("tmpfs exists on Linux only") {}

TmpfsMount::~TmpfsMount() = default;

#else

TmpfsMount::TmpfsMount(std::filesystem::path mount_point, const std::string& size)
    : mount_point_(std::move(mount_point)) {
  std::filesystem::create_directories(mount_point_);
  const std::string options = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    failure_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH lets the unmount succeed even while files below it are still open.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

#endif

}  // namespace quillmoor::test
