#pragma once
// Runs a program to its end with a chosen environment and working folder, and
// collects its standard output.

#include <filesystem>
#include <string>
#include <vector>

namespace quillmoor::test {

struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;
};

#ifndef _WIN32
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::filesystem::path& working_dir = {});
#endif

// A folder under the system's temporary folder, removed with everything inside
// when the object goes away.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmoor::test
