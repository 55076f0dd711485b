#pragma once
// Child processes for the update benchmarks: each side of a comparison runs
// in a process of its own, so that its wall time, CPU time and peak resident
// set are its own; and the supervision that leaves nothing behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmoor::bench {

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system
  long peak_kib = 0;
  int status = -1;  // the exit status; -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, else 0
};

// Prints "<program>: <message>" and ends the process with status 1.
[[noreturn]] void die(const std::string& message);

// The command line the update benchmarks share: [--size BYTES] [--work FOLDER] [--keep].
struct BenchOptions {
  std::uint64_t size = 1ull << 30;  // of the generated build
  std::filesystem::path work{};     // empty when not given
  bool keep = false;                // leave the work folder in place
};
// Dies with `usage` on anything else.
BenchOptions parse_bench_options(int argc, char** argv, const std::string& usage);

struct SpawnOptions {
  std::filesystem::path working_dir{};  // empty: this process's
  std::filesystem::path output{};       // standard output and error go here; empty: inherited
  bool quiet = false;                   // standard output and error to /dev/null
};

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Waits for `pid` and measures it from `started`.
Measure wait_measured(pid_t pid, std::chrono::steady_clock::time_point started);
Measure run_measured(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs `body` in a child process of its own group and, once it and every
// process it started (nginx included, which is stopped when its starter
// dies) have ended, removes `work` unless `keep`: after a normal end, and on
// Ctrl-C, SIGTERM and SIGHUP, which end the whole group at once. Returns the
// body's status, or 130 when interrupted.
int run_supervised(const std::filesystem::path& work, bool keep, const std::function<int()>& body);

// "1.23 0.98 0.75": the machine is shared, and the load beside the figures
// tells how far to trust them.
std::string load_average();

// The bytes of the regular files below `root`.
std::uint64_t tree_bytes(const std::filesystem::path& root);

// Where the engine installs the build with XDG_DATA_HOME at `data_home`.
std::filesystem::path build_folder_in(const std::filesystem::path& data_home);
// The installed build's bytes, less the launcher's own files (its version
// record and install manifest); 0 when nothing is installed.
std::uint64_t installed_game_bytes(const std::filesystem::path& build_folder);

}  // namespace quillmoor::bench
