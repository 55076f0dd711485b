#include "quillmoor/logging.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <ostream>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "test_environment.h"

namespace quillmoor::logging {
namespace {

constexpr const char* kTargets[] = {"main", "main::view", "core", "core::api"};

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

struct FilterCase {
  const char* name;
  std::optional<std::string> value;
  std::string value_after_init;
  spdlog::level::level_enum main_level;
  spdlog::level::level_enum core_level;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FilterCase& test_case, std::ostream* out) { *out << test_case.name; }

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
  EXPECT_EQ(get("main")->level(), expected.main_level);
  EXPECT_EQ(get("main::view")->level(), expected.main_level);
  EXPECT_EQ(get("core")->level(), expected.core_level);
}

using spdlog::level::level_enum;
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
  const auto sink = get("main")->sinks().at(0);
  for (const char* target : kTargets) {
    ASSERT_EQ(get(target)->sinks().size(), 1u) << target;
    EXPECT_EQ(get(target)->sinks()[0], sink) << target;
    EXPECT_EQ(get(target), spdlog::get(target)) << "registered";
  }
  EXPECT_EQ(get("core::download"), get("core::download")) << "an unknown target is created once";
  EXPECT_EQ(get("core::download")->sinks().at(0), sink);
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

}  // namespace
}  // namespace quillmoor::logging
