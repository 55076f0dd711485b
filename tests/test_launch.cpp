#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>

#include "platform/windows/windows_support.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "paths.h"
#include "platform/sockets.h"
#include "quillmoor/launch.h"
#include "quillmoor/logging.h"
#include "test_environment.h"
#include "tree_snapshot.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the lines of the "core" log as "level|target|message".
class CoreLogCapture {
 public:
  // The sink keeps a reference to lines_, so lines_ is declared first and outlives it.
  CoreLogCapture() : logger_(logging::get("core")), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
    sink_->set_pattern("%l|%n|%v");
    // The logger is shared and its sink list is not locked, so nothing else may log through it
    // while a capture is created or destroyed.
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
  }
  // Takes out this sink alone. Left in place, it would have the shared logger write to a destroyed
  // stream.
  ~CoreLogCapture() { std::erase(logger_->sinks(), sink_); }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Polls until the file exists and gives up after ten seconds. Existence says nothing about the
// content being complete, so the writer should rename a finished file into place.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

#ifndef _WIN32

// The game stand-in reports where and how it was started, and what it printed
// goes to the standard output it inherited.
constexpr const char* kProbeGame = R"(#!/bin/sh
echo "game on inherited stdout"
{ pwd; echo "$#"; echo "$0"; echo "$QUILLMOOR_LAUNCH_PROBE"; } > "$QUILLMOOR_LAUNCH_REPORT.part"
mv "$QUILLMOOR_LAUNCH_REPORT.part" "$QUILLMOOR_LAUNCH_REPORT"
)";

// Points standard output at a file while it lives.
class RedirectedStdout {
 public:
  explicit RedirectedStdout(const fs::path& file) : saved_(::dup(STDOUT_FILENO)) {
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // switched.
    std::fflush(stdout);
    // The close-on-exec flag applies to this descriptor only. The copy dup2 makes as standard
    // output doesn't carry it, so a started game inherits the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~RedirectedStdout() {
    // Sends what was printed meanwhile to the file before the saved target comes back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class Launch : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(build_); }
  // The variables belong to the whole test process and would otherwise reach later tests.
  void TearDown() override {
    ::unsetenv("QUILLMOOR_LAUNCH_REPORT");
    ::unsetenv("QUILLMOOR_LAUNCH_PROBE");
  }

  test::ScratchFolder scratch_;
  fs::path build_ = scratch_.path() / "data";
  fs::path game_ = build_ / "Quillmoor.exe";
};

TEST_F(Launch, StartsTheGameInTheBuildFolderWithNoArgumentsAndTheLauncherEnvironment) {
  // The script writes to a ".part" file and renames it, so a report that exists is complete.
  test::write_bytes(game_, kProbeGame);
  fs::permissions(game_, fs::perms::owner_all);
  const fs::path report = scratch_.path() / "report";
  ::setenv("QUILLMOOR_LAUNCH_REPORT", report.c_str(), 1);
  ::setenv("QUILLMOOR_LAUNCH_PROBE", "inherited value", 1);
  // If the test already ran in the build folder, the reported folder would prove nothing.
  ASSERT_NE(fs::current_path(), build_);

  CoreLogCapture log;
  std::error_code error;
  {
    // The inner scope restores standard output before any assertion prints. The game keeps the
    // file it inherited.
    RedirectedStdout redirected(scratch_.path() / "stdout");
    error = launch_game(game_, build_);
  }
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(wait_for_file(report));

  // The four lines are the working folder, the argument count, the path it was started by and the
  // probe variable.
  EXPECT_EQ(test::read_bytes(report), build_.string() + "\n0\n" + game_.string() + "\ninherited value\n");
  // Complete by now, because the script prints this line before it writes the report.
  EXPECT_EQ(test::read_bytes(scratch_.path() / "stdout"), "game on inherited stdout\n");
  EXPECT_EQ(log.text(), "info|core|launch [" + build_.string() + "] " + game_.string() + "\n");
  // The game is not the launcher's child: nothing is left to reap.
  errno = 0;
  // waitpid gives 0 for a child still running and a process id for one that has ended. Only a
  // process with no children at all gets -1 with ECHILD, so this holds whether or not the game has
  // finished.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Launch, GameStartsWithNoSignalsBlocked) {
  // awk, unlike a shell, keeps the signal mask it was started with.
  test::write_bytes(game_,
                    "#!/usr/bin/awk -f\n"
                    "BEGIN { out = ENVIRON[\"QUILLMOOR_LAUNCH_REPORT\"] \".part\"\n"
                    "  while ((getline line < \"/proc/self/status\") > 0) if (line ~ /^SigBlk/) print line > out\n"
                    "  close(out); system(\"mv '\" out \"' '\" ENVIRON[\"QUILLMOOR_LAUNCH_REPORT\"] \"'\") }\n");
  fs::permissions(game_, fs::perms::owner_all);
  const fs::path report = scratch_.path() / "report";
  ::setenv("QUILLMOOR_LAUNCH_REPORT", report.c_str(), 1);

  // Worker threads of the launcher may run with signals blocked.
  sigset_t blocked, saved;
  // Blocks everything that can be blocked; the kernel silently leaves out SIGKILL and SIGSTOP. The
  // mask is put back right after the launch, before an assertion can leave the test.
  sigfillset(&blocked);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  const std::error_code error = launch_game(game_, build_);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(wait_for_file(report));
  // The mask is 16 hexadecimal digits with one bit per signal, so a single inherited blocked
  // signal would make a digit non-zero.
  EXPECT_EQ(test::read_bytes(report), "SigBlk:\t0000000000000000\n");
}

TEST_F(Launch, FailuresToStartAreReportedWithTheSystemsError) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    fs::path working_dir;
    std::errc expected;
  } cases[] = {
      {"missing", [](const fs::path&) {}, build_, std::errc::no_such_file_or_directory},
      {"not executable",
       [](const fs::path& game) {
         test::write_bytes(game, "#!/bin/sh\n");
         fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write);
       },
       build_, std::errc::permission_denied},
      {"a folder", [](const fs::path& game) { fs::create_directory(game); }, build_, std::errc::permission_denied},
      {"not a program",
       [](const fs::path& game) {
         test::write_bytes(game, "MZ\x90\x00 not for this system");
         fs::permissions(game, fs::perms::owner_all);
       },
       build_, std::errc::executable_format_error},
      {"missing working folder",
       [](const fs::path& game) {
         test::write_bytes(game, "#!/bin/sh\n");
         fs::permissions(game, fs::perms::owner_all);
       },
       scratch_.path() / "absent", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    fs::remove_all(game_);
    c.prepare(game_);
    CoreLogCapture log;
    const std::error_code error = launch_game(game_, c.working_dir);
    EXPECT_EQ(error, c.expected) << c.what << ": " << error.message();
    EXPECT_EQ(log.text(), "info|core|launch [" + c.working_dir.string() + "] " + game_.string() + "\n" +
                              "error|core|failed launch app " + std::make_error_code(c.expected).message() + "\n")
        << c.what;
  }
}

// The launcher's connections must not live on in the game it starts.
TEST(Sockets, NewSocketsAreClosedOnExec) {
  const platform::SocketHandle socket = platform::open_uninherited_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(socket, platform::kNoSocket);
  EXPECT_NE(::fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
  ::close(socket);
}

#else

// A line end at the close of the file adds no empty entry, so a four-line report gives four
// strings.
std::vector<std::string> report_lines(const fs::path& report) {
  std::vector<std::string> lines;
  std::istringstream text(test::read_bytes(report));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// spdlog ends its lines the system's way.
constexpr const char* kLineEnd = "\r\n";

// The stand-in game is tests/tools/launch_probe, copied in as Quillmoor.exe.
class Launch : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(build_);
    fs::copy_file(test::binary_dir() / "bin" / "launch_probe.exe", game_);
  }

  test::ScratchFolder scratch_;
  // Spaces, and a program at the first word of the path that must not start instead.
  fs::path build_ = scratch_.path() / "game data" / "build folder";
  fs::path game_ = build_ / "Quillmoor.exe";
  fs::path report_ = scratch_.path() / "report";
  // Initialised from report_, so it has to be declared after it.
  test::ScopedEnvironmentVariable report_variable_{"QUILLMOOR_LAUNCH_REPORT", report_.string()};
  test::ScopedEnvironmentVariable probe_variable_{"QUILLMOOR_LAUNCH_PROBE", "inherited value"};
};

TEST_F(Launch, StartsTheGameInTheBuildFolderWithNoArgumentsAndTheLauncherEnvironment) {
  fs::copy_file(game_, scratch_.path() / "game.exe");
  ASSERT_NE(fs::current_path(), build_);

  CoreLogCapture log;
  const std::error_code error = launch_game(game_, build_);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(wait_for_file(report_));

  const auto lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(fs::equivalent(lines[0], build_)) << lines[0];
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[2], "\"" + game_.string() + "\"");
  EXPECT_EQ(lines[3], "inherited value");
  EXPECT_EQ(log.text(), "info|core|launch [" + build_.string() + "] " + game_.string() + kLineEnd);
}

bool has_standard_output() {
  DWORD flags = 0;
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return output != nullptr && output != INVALID_HANDLE_VALUE && GetHandleInformation(output, &flags);
}

// An inheritable event of the launcher's: the probe sets it when it inherited
// it, so a handle of the probe's own that has the same value proves nothing.
TEST_F(Launch, TheGameInheritsTheStandardStreamsAndNoOtherHandle) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  platform::windows::UniqueHandle event{CreateEventW(&inheritable, TRUE, FALSE, nullptr)};
  ASSERT_TRUE(event);
  test::ScopedEnvironmentVariable event_variable{"QUILLMOOR_LAUNCH_EVENT",
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(event.get()))};

  ASSERT_FALSE(launch_game(game_, build_));
  ASSERT_TRUE(wait_for_file(report_));
  const auto lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the game inherited the event";
  if (has_standard_output()) EXPECT_EQ(lines[4], "stdout");
}

// The launcher's connections must not live on in the game it starts.
TEST(Sockets, NewSocketsAreNotInherited) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const platform::SocketHandle socket = platform::open_uninherited_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(socket, platform::kNoSocket);
  DWORD flags = HANDLE_FLAG_INHERIT;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(socket);
  WSACleanup();
}

TEST_F(Launch, FailuresToStartAreReportedWithTheSystemsError) {
  // Expected values are raw Windows error codes, which mean something only together with the
  // category checked below.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    fs::path working_dir;
    int expected;
  } cases[] = {
      {"missing", [](const fs::path& game) { fs::remove(game); }, build_, ERROR_FILE_NOT_FOUND},
      {"not a program", [](const fs::path& game) { test::write_bytes(game, "not a program at all"); }, build_,
       ERROR_BAD_EXE_FORMAT},
      {"missing working folder", [](const fs::path&) {}, scratch_.path() / "absent", ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh working game, which its prepare step then removes, spoils or
    // leaves alone.
    fs::remove_all(game_);
    fs::copy_file(test::binary_dir() / "bin" / "launch_probe.exe", game_);
    c.prepare(game_);
    CoreLogCapture log;
    const std::error_code error = launch_game(game_, c.working_dir);
    EXPECT_EQ(error.value(), c.expected) << c.what << ": " << error.message();
    // The system's own error, with its text in the system's language.
    EXPECT_EQ(error.category(), platform::windows::windows_category()) << c.what;
    // The message text depends on the system's language, so the expected line is built from the
    // returned error.
    EXPECT_EQ(log.text(), "info|core|launch [" + c.working_dir.string() + "] " + game_.string() + kLineEnd +
                              "error|core|failed launch app " + error.message() + kLineEnd)
        << c.what;
    // A report here would mean that a program ran although an error was returned.
    EXPECT_FALSE(fs::exists(report_)) << c.what;
  }
}

#endif

}  // namespace
}  // namespace quillmoor
