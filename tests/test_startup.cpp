// Runs the real launcher binary through POSIX processes and reads its standard streams.
#ifndef _WIN32  // whole file

// The launcher binary from the outside: exit statuses, printed texts and the
// start-up log lines, for command lines that end before or at the window.

#include <gtest/gtest.h>

#include <unistd.h>
#include <ostream>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e_launcher.h"
#include "file_contents.h"
#include "paths.h"
#include "test_server.h"
#include "xvfb.h"

namespace quillmoor::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitDeadline = 10s;
constexpr const char* kFilterVariable = "QUILLMOOR_LOG";

// A status of -1 means that the launcher did not start or did not exit before the deadline.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    // Parameterised test names hold a "/".
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    folder_ = std::filesystem::temp_directory_path() / ("quillmoor-startup-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "data");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Without `display`, a run that gets past the settings fails at the window.
  RunResult run(std::vector<std::string> arguments, std::optional<std::string> filter = std::nullopt,
                std::optional<std::string> display = std::nullopt) {
    LauncherOptions options;
    options.executable = launcher_binary();
    options.arguments = std::move(arguments);
    options.environment["XDG_DATA_HOME"] = (folder_ / "data").string();
    options.environment["TMPDIR"] = folder_.string();
    // Variables inherited from the developer's desktop would let a window open where the test
    // expects a failure.
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    if (display) {
      // Removes "DISPLAY" by position, so it has to stay first in the list above; otherwise the
      // variable would be both set and unset.
      options.unset.erase(options.unset.begin());
      options.environment["DISPLAY"] = *display;
    }
    if (filter) {
      options.environment[kFilterVariable] = *filter;
    } else {
      // Without a filter the variable is removed, not left as inherited, so that the default log
      // level is what gets tested.
      options.unset.push_back(kFilterVariable);
    }
    options.output_file = folder_ / "stdout.txt";
    options.log_file = folder_ / "stderr.txt";

    auto process = LauncherProcess::start(options);
    EXPECT_TRUE(process.has_value()) << "cannot start " << options.executable;
    RunResult result;
    if (!process) {
      return result;
    }
    // The output files are read only after this wait, when an exited launcher has written
    // everything.
    const auto status = process->wait_for_exit(kExitDeadline);
    EXPECT_TRUE(status.has_value()) << "the launcher did not exit";
    result.status = status.value_or(-1);
    result.out = read_file(options.output_file);
    result.err = read_file(options.log_file);
    return result;
  }

  std::filesystem::path folder_;
};

// `multiline` makes ^ and $ match at every line break, so a pattern can require a whole line
// anywhere in the text.
bool has_line(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

// A UTC time with milliseconds, then level, target and message. Matching the full shape also pins
// the log format.
const std::string kLoadingSettings = R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info main\] loading settings$)";
const std::string kStartLauncher = R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info main\] start launcher$)";

TEST_F(Startup, HelpGoesToStandardOutput) {
  const auto result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  // `rfind` with position 0 tests only the start of the text, so nothing may be printed ahead of
  // the usage.
  EXPECT_EQ(result.out.rfind("Usage: core [OPTIONS]", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("--host HOST_URL"), std::string::npos);
  // The settings line is logged even for --help, while "start launcher" is not: the run ends
  // between the two.
  EXPECT_TRUE(has_line(result.err, kLoadingSettings)) << result.err;
  EXPECT_EQ(result.err.find("start launcher"), std::string::npos);
}

TEST_F(Startup, VersionGoesToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    // At "warn" the info line about loading settings is dropped, which is why standard error can
    // be compared with an empty string.
    const auto result = run({flag}, "warn");
    EXPECT_EQ(result.status, 0) << flag;
    EXPECT_EQ(result.out, "core 0.1.0\n") << flag;
    EXPECT_EQ(result.err, "") << flag;
  }
}

TEST_F(Startup, RejectedCommandLinesExitWithTwoBeforeAnyWindow) {
  // In turn: an unknown option, a host without a scheme, a value given to a flag that takes none,
  // and a flag given twice.
  const std::vector<std::vector<std::string>> command_lines{
      {"--bogus"}, {"--host", "quillmoor.example"}, {"--force=x"}, {"--force", "--force"}};
  for (const auto& arguments : command_lines) {
    const auto result = run(arguments);
    EXPECT_EQ(result.status, 2) << arguments.front();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: core [OPTIONS]"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Run with --help for more information."), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("start launcher"), std::string::npos) << result.err;
  }
}

TEST_F(Startup, WithoutADisplayTheWindowFailsWithStatus101) {
  const auto result = run({});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  // The last line names what failed; it is no log line.
  const auto last_line_start = result.err.rfind('\n', result.err.size() - 2);
  // The search for the line break starts before the text's final newline. For "a\nb\n" it finds
  // index 1, so the last line is "b\n".
  const auto last_line = result.err.substr(last_line_start == std::string::npos ? 0 : last_line_start + 1);
  EXPECT_NE(last_line.find_first_not_of(" \n"), std::string::npos) << result.err;
  // Log lines start with "[", so a message without it was printed directly.
  EXPECT_NE(last_line.rfind("[", 0), 0u) << "a plain message, not a log line: " << result.err;
}

TEST_F(Startup, HostWithoutHostPartStopsAtWindowCreation) {
  auto display = Xvfb::start();
  ASSERT_TRUE(display) << display.error();
  // "mailto:x@y" is a valid URL but has no host, so it passes the command line and fails later.
  // The display is needed so that the address, not a missing screen, is what fails.
  const auto result = run({"--host", "mailto:x@y"}, std::nullopt, (*display)->display());
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(has_line(result.err, kStartLauncher)) << result.err;
  EXPECT_TRUE(has_line(result.err, "^invalid host url$")) << result.err;
  EXPECT_EQ(result.err.find("core event"), std::string::npos) << "no frame ran: " << result.err;
}

TEST_F(Startup, AVersionRequestInFlightDoesNotHoldUpAWindowThatFailsToOpen) {
  // The request starts as the window opens; the window then refuses the address.
  // A request nobody takes ends with the window, although the server never answers.
  auto display = Xvfb::start();
  ASSERT_TRUE(display) << display.error();
  TestServer server;
  const auto result =
      run({"--host", "mailto:x@y", "--current-version-url", server.url("/version?stall_before_headers=1")},
          std::nullopt, (*display)->display());
  EXPECT_EQ(result.status, 101) << result.err;
  EXPECT_TRUE(has_line(result.err, "^invalid host url$")) << result.err;
  EXPECT_EQ(server.requests().size(), 1u) << "the request was under way when the window failed";
}

struct FilterCase {
  const char* name;
  // `nullopt` removes the variable from the launcher's environment, which is not the same as
  // setting it to an empty string.
  std::optional<std::string> filter;
  bool info_lines;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FilterCase& test_case, std::ostream* out) { *out << test_case.name; }

// Uses `WithParamInterface` because `Startup` already derives from `testing::Test`;
// `TestWithParam` would bring in that base a second time.
class StartupLogFilter : public Startup, public testing::WithParamInterface<FilterCase> {};

TEST_P(StartupLogFilter, DecidesTheStartupLines) {
  const auto& expected = GetParam();
  // Ends at the window either way: no display, or the view refuses the address.
  const auto result = run({"--host", "mailto:x@y"}, expected.filter);
  // The filter may change what is logged but not how the run ends, so the status is the same for
  // every case.
  EXPECT_EQ(result.status, 101) << result.err;
  EXPECT_EQ(has_line(result.err, kLoadingSettings), expected.info_lines) << result.err;
  EXPECT_EQ(has_line(result.err, kStartLauncher), expected.info_lines) << result.err;
  if (expected.info_lines) {
    // Both lines are known to be present here, so comparing their positions checks their order.
    EXPECT_LT(result.err.find("loading settings"), result.err.find("start launcher"));
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupLogFilter,
                         testing::Values(FilterCase{"unset", std::nullopt, true}, FilterCase{"warn", "warn", false},
                                         FilterCase{"not_utf8", std::string("\xff\xfe"), true},
                                         FilterCase{"overlong_utf8", std::string("\xc0\xaf"), true},
                                         FilterCase{"debug", "debug", true},
                                         FilterCase{"per_target_off", "info,main=warn", false},
                                         FilterCase{"per_target_on", "error,main=info", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmoor::test

#endif  // _WIN32
