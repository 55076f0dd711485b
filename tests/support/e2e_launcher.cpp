// Drives the real launcher under Xvfb through POSIX processes.
#ifndef _WIN32  // whole file

#include "e2e_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "file_contents.h"
#include "spawn_support.h"

namespace quillmoor::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Turns the map into "NAME=value" texts, for example {"A": "1"} into "A=1", and passes them on
// together with the names to remove.
std::vector<std::string> child_environment(const LauncherOptions& options) {
  std::vector<std::string> overrides;
  for (const auto& [name, value] : options.environment) overrides.push_back(name + "=" + value);
  return harness::environment_with(overrides, options.unset);
}

}  // namespace

std::optional<LauncherProcess> LauncherProcess::start(const LauncherOptions& options) {
  std::vector<std::string> argv_texts{options.executable.string()};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = child_environment(options);
  auto argv = harness::c_strings(argv_texts);
  auto envp = harness::c_strings(env_texts);

  harness::SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, options.output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, options.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  return LauncherProcess(pid, options.log_file);
}

// The source's pid becomes -1, so its destructor neither kills nor reaps the child that now
// belongs to the new object.
LauncherProcess::LauncherProcess(LauncherProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), log_file_(std::move(other.log_file_)) {}

LauncherProcess::~LauncherProcess() {
  // Once a status is stored the child has been reaped and the system may reuse its pid, so no
  // signal may be sent then.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    // Blocks until the killed child is collected, so no zombie stays behind.
    reap(0);
  }
}

// Stores the status the first time the child is collected, because waitpid can deliver it only
// once; later calls answer from status_. With WNOHANG a running child gives 0, which counts as not
// reaped, and so does an error.
bool LauncherProcess::reap(int flags) {
  if (status_) return true;
  int raw = 0;
  if (waitpid(pid_, &raw, flags) != pid_) return false;
  // An exit with 3 is stored as 3, while a death by SIGKILL (9) is stored as 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool LauncherProcess::running() { return !reap(WNOHANG); }

std::optional<int> LauncherProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is checked before the deadline, so even a limit of zero makes one attempt.
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

std::string LauncherProcess::log() const { return read_file(log_file_); }

// Each poll reads the whole file again, so text written before the call counts too, and so does
// text that arrives in several writes.
bool LauncherProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::vector<std::string> log_lines_after(const std::string& log, std::string_view marker) {
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    const auto at = line.find(marker);
    // With the marker "core", the line "10:02 INFO core ready" becomes "core ready". The cut is at
    // the first occurrence.
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

}  // namespace quillmoor::test

#endif  // _WIN32
