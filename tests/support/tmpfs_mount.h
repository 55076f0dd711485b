#pragma once
// A small tmpfs mounted for the life of the object (needs root), to test a full
// disk or a second file system. available() is false where mounting is not allowed.

#include <filesystem>
#include <string>

namespace quillmoor::test {

class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path mount_point, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool available() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace quillmoor::test
