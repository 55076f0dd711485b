// The test fixtures themselves, where a fault would not fail one test but hang
// or mislead the whole run.
#ifndef _WIN32  // the test server is a POSIX process

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_server.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that whoever inherited it has not reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() &&
         (line[name_end + 2] == 'Z' || line[name_end + 2] == 'X');
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A test program that dies (a crash, a sanitizer's abort, ctest's SIGKILL)
// must not leave its server behind: an orphaned server holds ctest's output
// pipe, and ctest then waits for its time-out.
TEST(TestServerLifetime, EndsWhenItsTestProgramIsKilled) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {  // the stand-in test program: starts a server, says which, waits to be killed
    ::close(ends[0]);
    try {
      test::TestServer server;
      const pid_t server_pid = server.pid();
      if (::write(ends[1], &server_pid, sizeof server_pid) != sizeof server_pid) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ends[1]);
  pid_t server = -1;
  const auto got = ::read(ends[0], &server, sizeof server);
  ::close(ends[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof server)) << "the stand-in program could not start its server";
  ASSERT_FALSE(process_ended(server));

  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  const bool ended = ends_within(server, 10s);
  if (!ended) ::kill(server, SIGKILL);
  EXPECT_TRUE(ended) << "the server outlived its killed test program";
}

TEST(TestServerLifetime, StopsWithItsOwner) {
  pid_t server = -1;
  {
    test::TestServer owner;
    server = owner.pid();
    ASSERT_FALSE(process_ended(server));
  }
  EXPECT_TRUE(process_ended(server));
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
