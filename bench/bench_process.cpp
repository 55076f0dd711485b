#include "bench_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace quillmoor::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

sigset_t interrupting_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Runs in the forked child before exec. `quiet` wins over `output`; an existing output file is
// appended to, not truncated. A failure becomes exit status 126, since the child must not return
// into the parent's code.
void redirect_output(const SpawnOptions& options) {
  if (!options.quiet && options.output.empty()) return;
  const char* target = options.quiet ? "/dev/null" : options.output.c_str();
  const int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
  ::close(fd);
}

// Reaps every child, the body and whatever was handed to this process as
// their orphans, until none is left; ends the body's group at the first
// interrupting signal. The body's status, or 130 when interrupted.
int wait_for_all(pid_t body, const sigset_t& signals) {
  int result = 1;
  bool interrupted = false;
  const timespec tick{0, 100'000'000};
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while children still run, so the loop can also watch for signals; ECHILD
    // means none is left.
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped < 0 && errno == ECHILD) break;
    if (reaped == body) result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (reaped > 0) continue;
    // The signals are blocked by run_supervised, so they stay pending until taken here. A timeout
    // after 100 ms returns -1 and just leads to the next poll. Later signals are consumed without
    // effect, and reaping goes on until all have ended.
    if (::sigtimedwait(&signals, nullptr, &tick) > 0 && !interrupted) {
      interrupted = true;
      std::fprintf(stderr, "%s: interrupted; stopping what it started\n", program_invocation_short_name);
      ::kill(-body, SIGKILL);
    }
  }
  return interrupted ? 130 : result;
}

}  // namespace

void die(const std::string& message) {
  std::cerr << program_invocation_short_name << ": " << message << "\n";
  std::exit(1);
}

BenchOptions parse_bench_options(int argc, char** argv, const std::string& usage) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc)
      options.size = std::stoull(argv[++i]);
    else if (arg == "--work" && i + 1 < argc)
      options.work = argv[++i];
    else if (arg == "--keep")
      options.keep = true;
    else
      die("usage: " + usage);
  }
  return options;
}

// The child reports its own failures as exit statuses: 126 for the folder or redirection, 127 when
// exec fails. The folder changes first, so a relative `output` is resolved inside `working_dir`.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    redirect_output(options);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

Measure wait_measured(pid_t pid, Clock::time_point started) {
  int status = 0;
  rusage usage{};
  // wait4 reports this child together with the descendants it waited for; the peak is the largest
  // single process, not their sum.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait failed");
  }
  Measure measure;
  measure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  measure.peak_kib = usage.ru_maxrss;
  // Microseconds may add up past a second: 1.7 s user and 0.6 s system give 1 + 1,300,000 / 1e6 =
  // 2.3.
  measure.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  measure.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  measure.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return measure;
}

Measure run_measured(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Taken before the fork, so the wall time includes starting the program.
  const auto started = Clock::now();
  return wait_measured(spawn(argv, options), started);
}

int run_supervised(const fs::path& work, bool keep, const std::function<int()>& body) {
  // Orphans of the body (nginx once its starter is gone) become this
  // process's children, so that it can wait for them before removing `work`.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("cannot become the subreaper of the benchmark's processes");
  // Blocked before the fork, so a signal arriving in between stays pending for wait_for_all. The
  // body gets the previous mask back.
  const sigset_t signals = interrupting_signals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &signals, &previous);
  // Text still buffered here would be copied by the fork and printed twice.
  std::fflush(nullptr);
  // Parent and child both call setpgid, so the group exists whichever runs first.
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // A group of its own: the terminal's Ctrl-C reaches the supervisor only,
    // which then ends the body and every program it runs together.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int status = body();
    // _exit does not flush stdio, so buffered output must go out here.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::setpgid(pid, pid);
  const int status = wait_for_all(pid, signals);
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  return status;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Throws when `root` does not exist, hence the existence test in installed_game_bytes.
std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

fs::path build_folder_in(const fs::path& data_home) { return data_home / "tarnwick" / "QLR" / "data"; }

std::uint64_t installed_game_bytes(const fs::path& build_folder) {
  if (!fs::exists(build_folder)) return 0;
  std::uint64_t bytes = tree_bytes(build_folder);
  for (const char* own : {"version.txt", ".quillmoor-install-manifest.json"}) {
    std::error_code error;
    // The error overload lets a missing file be skipped: a tree of 1000 bytes with only a 7-byte
    // version.txt gives 993.
    const auto size = fs::file_size(build_folder / own, error);
    if (!error) bytes -= size;
  }
  return bytes;
}

}  // namespace quillmoor::bench
