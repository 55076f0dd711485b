#pragma once
// The engine's update as a child process of a benchmark: the benchmark runs
// its own program again with `--engine-run`, and that process runs
// `run_update` against the given addresses and ends with status 0 when the
// run ends in Complete.

#include <string>
#include <vector>

namespace quillmoor::bench {

struct EngineRun {
  std::string version_url{};
  std::string download_format{};  // with %VERSION%
  std::string public_key{};       // a signed build's key; empty for an unsigned one
  bool range_updates = true;      // false: the whole-archive path only
  // When above 0, the process SIGKILLs itself at the first Download progress
  // at or past this fraction: an engine killed part-way through its transfer.
  double kill_at = 0;
};

// The command line that runs `run` in a child process of this program.
std::vector<std::string> engine_command(const EngineRun& run);

// True when argv is such a command line.
bool is_engine_command(int argc, char** argv);
// The child's main: runs the update, prints its stages' times to standard
// error, and returns 0 when it ended in Complete.
int engine_child_main(int argc, char** argv);

}  // namespace quillmoor::bench
