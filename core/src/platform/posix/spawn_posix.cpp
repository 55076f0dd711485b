#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace quillmoor::platform {
namespace {

std::error_code system_error(int code) { return {code, std::system_category()}; }

// Runs in the forked children, so only async-signal-safe calls.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  (void)::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void become_game(int report_fd, const char* executable, const char* working_dir) {
  // The launcher's worker threads may block signals; the game starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(working_dir) != 0) report_and_exit(report_fd, errno);
  char* const argv[] = {const_cast<char*>(executable), nullptr};
  ::execve(executable, argv, environ);
  report_and_exit(report_fd, errno);
}

// With SIGCHLD ignored the system reaps the intermediate child itself (ECHILD).
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == ECHILD) return 0;
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Nothing to read means the exec succeeded: the close-on-exec pipe closed itself.
int read_child_error(int report_fd) {
  int error = 0;
  for (;;) {
    const ssize_t count = ::read(report_fd, &error, sizeof error);
    if (count < 0 && errno == EINTR) continue;
    return count == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

}  // namespace

// The game is started by a short-lived intermediate child that exits at once,
// so the game belongs to init (or the nearest subreaper) and never lingers as
// the launcher's zombie. A close-on-exec pipe brings back the exec's errno.
std::error_code spawn_detached(const std::filesystem::path& executable, const std::filesystem::path& working_dir) {
  const std::string executable_text = executable.string();
  const std::string working_dir_text = working_dir.string();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error(errno);
  detail::UniqueFd report_read{pipe_fds[0]};
  detail::UniqueFd report_write{pipe_fds[1]};

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return system_error(errno);
  if (intermediate == 0) {
    const pid_t game = ::fork();
    if (game < 0) report_and_exit(report_write.get(), errno);
    if (game == 0) become_game(report_write.get(), executable_text.c_str(), working_dir_text.c_str());
    ::_exit(0);
  }

  report_write.reset();
  if (const int error = wait_for_exit(intermediate)) return system_error(error);
  if (const int error = read_child_error(report_read.get())) return system_error(error);
  return {};
}

}  // namespace quillmoor::platform
