#pragma once
// Small pieces shared by the test fixtures and the benchmarks that start programs with posix_spawn.
#ifndef _WIN32

#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::harness {

// NULL-terminated pointers into `texts`, for argv and envp; `texts` must outlive them.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// This process's environment, without the variables named in `removed`, with
// `overrides` ("NAME=value") put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::vector<std::string>& removed = {});

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace quillmoor::harness

#endif
