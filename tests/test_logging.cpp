#include "quillmoor/logging.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <ostream>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "child_process.h"
#include "file_contents.h"
#include "quillmoor/address_for_log.h"
#include "runtime/log_file_sink.h"
#include "test_environment.h"

namespace quillmoor::logging {
namespace {

constexpr const char* kTargets[] = {"main", "main::view", "core", "core::api"};

namespace fs = std::filesystem;

// Every target reaches standard error, then the log file, through a view of its own.
std::shared_ptr<spdlog::sinks::dist_sink_mt> view(const char* target, std::size_t which) {
  return std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(get(target)->sinks().at(which));
}
spdlog::level::level_enum stderr_level(const char* target) { return view(target, 0)->level(); }
spdlog::level::level_enum file_level(const char* target) { return view(target, 1)->level(); }

// Restores the filter variable as the test found it.
class FilterVariable {
 public:
  FilterVariable() : saved_(test::environment_variable(kFilterVariable)) {}
  ~FilterVariable() { set(saved_); }
  void set(const std::optional<std::string>& value) {
    if (value)
      test::set_environment_variable(kFilterVariable, *value);
    else
      test::unset_environment_variable(kFilterVariable);
  }

 private:
  std::optional<std::string> saved_;
};

// One filter value with what init() must make of it: the text left in the variable afterwards, the
// level for both main and main::view, and the level for core.
struct FilterCase {
  const char* name;
  std::optional<std::string> value;
  std::string value_after_init;
  spdlog::level::level_enum main_level;
  spdlog::level::level_enum core_level;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FilterCase& test_case, std::ostream* out) { *out << test_case.name; }

using spdlog::level::level_enum;

class LoggingFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LoggingFilter, SetsTheVariableAndTheLevels) {
  const auto& expected = GetParam();
#ifdef _WIN32
  if (expected.value && expected.value->empty()) GTEST_SKIP() << "Windows keeps no empty environment variable";
#endif
  FilterVariable variable;
  variable.set(expected.value);
  init();
  ASSERT_NE(::getenv(kFilterVariable), nullptr);
  EXPECT_EQ(std::string(::getenv(kFilterVariable)), expected.value_after_init);
  EXPECT_EQ(stderr_level("main"), expected.main_level);
  EXPECT_EQ(stderr_level("main::view"), expected.main_level);
  EXPECT_EQ(stderr_level("core"), expected.core_level);
  // The file takes info whatever standard error leaves out, and more when asked.
  EXPECT_EQ(file_level("main"), std::min(expected.main_level, level_enum::info));
  EXPECT_EQ(file_level("core"), std::min(expected.core_level, level_enum::info));
}

INSTANTIATE_TEST_SUITE_P(
    Logging, LoggingFilter,
    testing::Values(FilterCase{"unset", std::nullopt, "info", level_enum::info, level_enum::info},
                    FilterCase{"bare_level", "warn", "warn", level_enum::warn, level_enum::warn},
                    FilterCase{"upper_case", "DEBUG", "DEBUG", level_enum::debug, level_enum::debug},
                    FilterCase{"not_utf8", std::string("tr\xff"), "info", level_enum::info, level_enum::info},
                    FilterCase{"surrogate", std::string("\xed\xa0\x80"), "info", level_enum::info, level_enum::info},
                    FilterCase{"valid_non_ascii", "w\xc3\xa4rn", "w\xc3\xa4rn", level_enum::info, level_enum::info},
                    FilterCase{"per_target", "warn,core=debug", "warn,core=debug", level_enum::warn, level_enum::debug},
                    FilterCase{"empty", "", "", level_enum::info, level_enum::info}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Logging, AllTargetsShareOneSinkAndPattern) {
  FilterVariable variable;
  variable.set(std::nullopt);
  init();
  const auto sink = view("main", 0)->sinks().at(0);
  for (const char* target : kTargets) {
    ASSERT_EQ(get(target)->sinks().size(), 2u) << target;
    ASSERT_EQ(view(target, 0)->sinks().size(), 1u) << target;
    EXPECT_EQ(view(target, 0)->sinks()[0], sink) << target;
    EXPECT_TRUE(view(target, 1)->sinks().empty()) << "no log file named";
    EXPECT_EQ(get(target), spdlog::get(target)) << "registered";
  }
  EXPECT_EQ(get("core::download"), get("core::download")) << "an unknown target is created once";
  EXPECT_EQ(view("core::download", 0)->sinks().at(0), sink);
}

TEST(Logging, LineCarriesTimeLevelTargetAndMessage) {
  FilterVariable variable;
  variable.set(std::nullopt);
  init();
  std::ostringstream lines;
  auto logger = get("core::api");
  auto original = logger->sinks();
  auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  logger->sinks() = {capture};
  // The pattern set at init belongs to the logger; re-apply it to the capturing sink.
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %l %n] %v", spdlog::pattern_time_type::utc);
  logger->info("fetching {}", "version");
  logger->debug("not shown");
  logger->sinks() = original;
  init();
  EXPECT_TRUE(std::regex_match(
      lines.str(), std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info core::api\] fetching version\r?\n)")))
      << lines.str();
}

// Restores a log on standard error alone when the test ends.
class LogFileTest : public testing::Test {
 protected:
  void TearDown() override { init(); }
  fs::path file() const { return scratch_.path() / "logs" / "launcher.log"; }
  test::ScratchFolder scratch_;
  FilterVariable variable_;
};

TEST_F(LogFileTest, HoldsInfoWhateverStandardErrorFiltersAndAppendsAcrossRuns) {
  variable_.set("error,core=debug");
  // Captured first: on Windows the sink writes to the handle it found when made.
  testing::internal::CaptureStderr();
  init(file());
  get("main")->info("start launcher");
  get("core")->debug("asked for by the filter");
  get("main")->debug("below info and not asked for");
  get("core::api")->error("failed process update");
  const std::string on_stderr = testing::internal::GetCapturedStderr();
  init(file());  // the next run
  get("main")->info("start launcher");
  init();

  const std::string log = test::read_file(file());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info main\] start launcher\r?\n)")))
      << log;
  EXPECT_NE(log.find("debug core] asked for by the filter"), std::string::npos) << log;
  EXPECT_EQ(log.find("not asked for"), std::string::npos) << log;
  EXPECT_NE(log.find("error core::api] failed process update"), std::string::npos) << log;
  EXPECT_NE(log.find("start launcher"), log.rfind("start launcher")) << "a second run appends: " << log;
  EXPECT_EQ(on_stderr.find("start launcher"), std::string::npos) << "standard error keeps its filter: " << on_stderr;
  EXPECT_NE(on_stderr.find("asked for by the filter"), std::string::npos) << on_stderr;
  EXPECT_NE(on_stderr.find("failed process update"), std::string::npos) << on_stderr;
}

TEST_F(LogFileTest, RotatesAtOneMebibyteAndKeepsThreeOldFiles) {
  variable_.set("error");
  init(file());
  const std::string line(1000, 'x');
  for (int i = 0; i < 6000; ++i) get("core")->info("{} {}", i, line);  // about 6 MB
  init();

  const fs::path folder = file().parent_path();
  for (const char* name : {"launcher.log", "launcher.1.log", "launcher.2.log", "launcher.3.log"}) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_LE(fs::file_size(folder / name), kLogFileBytes) << name;
  }
  EXPECT_GT(fs::file_size(folder / "launcher.3.log"), kLogFileBytes - 2000);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 4u) << "at most 4 MiB in the folder";
  // The newest lines are in launcher.log, the ones before them in launcher.1.log.
  EXPECT_NE(test::read_file(folder / "launcher.log").find("5999 x"), std::string::npos);
  EXPECT_EQ(test::read_file(folder / "launcher.1.log").find("5999 x"), std::string::npos);
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsReportedOnceAndTheLogGoesOn) {
  variable_.set(std::nullopt);
  test::write_file(scratch_.path() / "logs", "a file where the folder should be");
  testing::internal::CaptureStderr();
  init(file());
  get("main")->info("loading settings");
  get("core")->info("existed version: none");
  const std::string on_stderr = testing::internal::GetCapturedStderr();
  init();

  const std::regex report(
      R"(warning main\] cannot open the log file .*launcher\.log: .*; the log goes to standard error only)");
  EXPECT_EQ(std::distance(std::sregex_iterator(on_stderr.begin(), on_stderr.end(), report), std::sregex_iterator()), 1)
      << on_stderr;
  EXPECT_NE(on_stderr.find("info main] loading settings"), std::string::npos) << on_stderr;
  EXPECT_NE(on_stderr.find("info core] existed version: none"), std::string::npos) << on_stderr;
}

#ifndef _WIN32
// /dev/full takes the open and refuses every write, as a full disk does.
TEST_F(LogFileTest, AFileThatCannotBeWrittenIsReportedOnceAndTheLogGoesOn) {
  variable_.set(std::nullopt);
  testing::internal::CaptureStderr();
  init(fs::path("/dev/full"));
  for (int i = 0; i < 3; ++i) get("core")->info("line {}", i);
  const std::string on_stderr = testing::internal::GetCapturedStderr();
  init();

  const std::regex report(
      R"(warning main\] cannot write the log file /dev/full: .*; the log goes to standard error only)");
  EXPECT_EQ(std::distance(std::sregex_iterator(on_stderr.begin(), on_stderr.end(), report), std::sregex_iterator()), 1)
      << on_stderr;
  EXPECT_NE(on_stderr.find("info core] line 2"), std::string::npos) << on_stderr;
}
#endif

struct AddressCase {
  const char* name;
  const char* address;
  const char* logged;
};
void PrintTo(const AddressCase& test_case, std::ostream* out) { *out << test_case.name; }

class AddressForLog : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressForLog, CutsUserPasswordAndQuery) {
  EXPECT_EQ(url::address_for_log(GetParam().address), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Logging, AddressForLog,
    testing::Values(
        AddressCase{"plain", "https://updates.example.com/v.json", "https://updates.example.com/v.json"},
        AddressCase{"user_and_password", "https://player:hunter2@updates.example.com/v.json",
                    "https://updates.example.com/v.json"},
        AddressCase{"user_alone", "https://player@updates.example.com:8443/v.json",
                    "https://updates.example.com:8443/v.json"},
        AddressCase{"query", "https://cdn.example.com/b/1.0/Quillmoor.zip?Signature=abc&Expires=9",
                    "https://cdn.example.com/b/1.0/Quillmoor.zip"},
        AddressCase{"query_before_fragment", "https://cdn.example.com/a?token=s3cret#part",
                    "https://cdn.example.com/a#part"},
        AddressCase{"question_mark_in_fragment", "https://cdn.example.com/a#x?y", "https://cdn.example.com/a#x?y"},
        AddressCase{"all_of_it", "http://u:p@127.0.0.1:9/files/v?t=1", "http://127.0.0.1:9/files/v"},
        AddressCase{"not_a_url", "ht!tp://u:p@x y/z?key=1", "ht!tp://x y/z"},
        AddressCase{"at_sign_in_the_password_raw", "not a url://a:b@c@host/?q", "not a url://host/"},
        AddressCase{"at_sign_in_the_path", "https://example.com/users/@me", "https://example.com/users/@me"},
        AddressCase{"no_authority", "mailto:someone@example.com?subject=x", "mailto:someone@example.com"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmoor::logging
