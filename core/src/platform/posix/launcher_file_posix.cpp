#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher_file.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace quillmoor::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::error_code system_error(int code) { return {code, std::system_category()}; }

// Owns a spawned child: it is killed and reaped unless it was reaped already.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The exit status once the child ended, without waiting; -1 while it runs.
  // A child ended by a signal counts as 128 + the signal, as a shell says.
  std::optional<int> exited() {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

// Reads what is there without blocking; false once the writer closed its end.
bool drain(int fd, std::string& output, std::size_t limit) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer,
                    static_cast<std::size_t>(std::min<std::size_t>(count, limit - std::min(limit, output.size()))));
      continue;
    }
    if (count == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

Expected<std::filesystem::path, std::error_code> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return unexpected(error);
  return path;
}

Expected<ProgramRun, std::error_code> run_program(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds time_limit, std::size_t output_limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return unexpected(system_error(errno));
  detail::UniqueFd output_read{pipe_fds[0]};
  detail::UniqueFd output_write{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions)) return unexpected(system_error(error));
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The launcher's worker threads may block signals; the program starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  const std::string program = executable.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return unexpected(system_error(spawned));
  output_write.reset();

  Child child(pid);
  ProgramRun run;
  const auto deadline = Clock::now() + time_limit;
  bool open = true;
  while (Clock::now() < deadline) {
    if (open) open = drain(output_read.get(), run.output, output_limit);
    if (auto status = child.exited()) {
      if (open) drain(output_read.get(), run.output, output_limit);
      run.finished = true;
      run.exit_code = *status;
      return run;
    }
    pollfd wait_for{output_read.get(), POLLIN, 0};
    ::poll(&wait_for, open ? 1 : 0, 20);
  }
  return run;  // still running: the child's owner kills it
}

std::error_code keep_running_file_as(const std::filesystem::path& running, const std::filesystem::path& old) {
  if (::link(running.c_str(), old.c_str()) != 0) return system_error(errno);
  return {};
}

std::error_code move_file_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error(errno);
  return {};
}

Expected<bool, std::error_code> show_installed_version(std::string_view) { return false; }

}  // namespace quillmoor::platform
