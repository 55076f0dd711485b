/*
 * Forks a child whose standard output is a pipe, executes the program in it, reads the pipe until
 * end-of-file and only then reaps the child. Reading first matters because a child that fills the
 * pipe would block, and waiting for it would never end. The scratch folder class creates its
 * folder at construction and ignores removal errors at destruction.
 */
#include "child_process.h"

#include <stdexcept>

#include "test_environment.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace quillmoor::test {

#ifndef _WIN32
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::filesystem::path& working_dir) {
  // The pointer arrays and the folder text are built before the fork, so the child calls only
  // async-signal-safe functions.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const std::string dir = working_dir.string();

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // Status 126 means the folder could not be entered and 127 that execve failed. There is no
    // PATH search, and a relative program path is resolved after this chdir.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}
#endif

ScratchFolder::ScratchFolder() : path_(make_scratch_folder("quillmoor-test-")) {}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quillmoor::test
