#pragma once
// Drives the real launcher under Xvfb through POSIX processes.
#ifndef _WIN32  // whole file

// The real launcher executable run as a child process for the end-to-end tests:
// its own data home and temporary folder, standard error collected in a file,
// and killed and reaped at destruction if it still runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::test {

struct LauncherOptions {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // Added to (or replacing in) the test's own environment.
  std::map<std::string, std::string> environment;
  // Removed from the environment, e.g. the log filter so the launcher sets its own.
  std::vector<std::string> unset;
  std::filesystem::path output_file;  // standard output
  std::filesystem::path log_file;     // standard error
};

class LauncherProcess {
 public:
  // Nothing when the process could not be started.
  static std::optional<LauncherProcess> start(const LauncherOptions& options);

  LauncherProcess(LauncherProcess&& other) noexcept;
  LauncherProcess& operator=(LauncherProcess&&) = delete;
  LauncherProcess(const LauncherProcess&) = delete;
  ~LauncherProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a killed process), or nothing if the
  // process still runs after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  // Standard error so far.
  std::string log() const;
  // Polls standard error until it contains `text`; false after `limit`.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) const;

 private:
  LauncherProcess(pid_t pid, std::filesystem::path log_file) : pid_(pid), log_file_(std::move(log_file)) {}
  bool reap(int flags);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_file_;
};

// The lines of `log` that contain `marker`, with the text before `marker` cut off.
std::vector<std::string> log_lines_after(const std::string& log, std::string_view marker);

}  // namespace quillmoor::test

#endif  // _WIN32
