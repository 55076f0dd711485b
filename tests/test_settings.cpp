#include "quillmoor/settings.h"

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

constexpr const char* kDefaultHost = "https://quillmoor.example/";
constexpr const char* kDefaultVersionUrl = "https://updates.quillmoor.example/WindowsPlayer_version.config.json";
constexpr const char* kDefaultPattern =
    "https://updates.quillmoor.example/builds/StandaloneWindows/%VERSION%/Quillmoor.zip";
constexpr const char* kUsage = "Usage: core [OPTIONS]";
constexpr const char* kHint = "Run with --help for more information.";

struct Outcome {
  std::optional<Settings> settings;
  int status = -1;
  std::string out;
  std::string err;
};

Outcome parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"quillmoor-launcher"};
  for (const auto& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse_settings(static_cast<int>(argv.size()), argv.data(), out, err);
  Outcome outcome;
  outcome.out = out.str();
  outcome.err = err.str();
  if (auto* settings = std::get_if<Settings>(&result)) {
    outcome.settings = *settings;
  } else {
    outcome.status = std::get<SettingsExit>(result).status;
  }
  return outcome;
}

struct Accepted {
  const char* name;
  std::vector<std::string> arguments;
  std::string host;
  std::string current_version_url;
  std::string pattern;
  bool force;
  bool verify = false;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Accepted& test_case, std::ostream* out) { *out << test_case.name; }

class AcceptedCommandLine : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCommandLine, GivesTheFields) {
  const auto& expected = GetParam();
  const auto outcome = parse(expected.arguments);
  ASSERT_TRUE(outcome.settings.has_value()) << outcome.err;
  EXPECT_EQ(outcome.settings->host.href(), expected.host);
  EXPECT_EQ(outcome.settings->current_version_url.href(), expected.current_version_url);
  EXPECT_EQ(outcome.settings->download_version_location_format, expected.pattern);
  EXPECT_EQ(outcome.settings->force, expected.force);
  EXPECT_EQ(outcome.settings->verify, expected.verify);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AcceptedCommandLine,
    testing::Values(Accepted{"defaults", {}, kDefaultHost, kDefaultVersionUrl, kDefaultPattern, false},
                    Accepted{"force", {"--force"}, kDefaultHost, kDefaultVersionUrl, kDefaultPattern, true},
                    Accepted{"verify", {"--verify"}, kDefaultHost, kDefaultVersionUrl, kDefaultPattern, false, true},
                    Accepted{"bare_host_gains_slash",
                             {"--host", "https://Example.ORG"},
                             "https://example.org/",
                             kDefaultVersionUrl,
                             kDefaultPattern,
                             false},
                    Accepted{"host_after_equals",
                             {"--host=http://example.org:8080/a/../b?q#f"},
                             "http://example.org:8080/b?q#f",
                             kDefaultVersionUrl,
                             kDefaultPattern,
                             false},
                    Accepted{"host_without_host_part_passes_here",
                             {"--host", "mailto:x@y"},
                             "mailto:x@y",
                             kDefaultVersionUrl,
                             kDefaultPattern,
                             false},
                    Accepted{"all_options",
                             {"--current-version-url", "http://127.0.0.1:8000/v.json",
                              "--download-version-location-format=x", "--force", "--host=https://a.example"},
                             "https://a.example/",
                             "http://127.0.0.1:8000/v.json",
                             "x",
                             true},
                    Accepted{"pattern_kept_verbatim",
                             {"--download-version-location-format", "not a url %VERSION% %20"},
                             kDefaultHost,
                             kDefaultVersionUrl,
                             "not a url %VERSION% %20",
                             false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Rejected {
  const char* name;
  std::vector<std::string> arguments;
  std::string named;  // the text the message must name
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Rejected& test_case, std::ostream* out) { *out << test_case.name; }

class RejectedCommandLine : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedCommandLine, ExitsWithStatusTwo) {
  const auto& expected = GetParam();
  const auto outcome = parse(expected.arguments);
  ASSERT_FALSE(outcome.settings.has_value());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find(expected.named), std::string::npos) << outcome.err;
  const auto usage = outcome.err.find(kUsage);
  const auto hint = outcome.err.find(kHint);
  ASSERT_NE(usage, std::string::npos) << outcome.err;
  ASSERT_NE(hint, std::string::npos) << outcome.err;
  EXPECT_LT(outcome.err.find(expected.named), usage) << "message, then usage, then hint";
  EXPECT_LT(usage, hint);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RejectedCommandLine,
    testing::Values(
        Rejected{"unknown_option", {"--bogus"}, "--bogus"}, Rejected{"positional_argument", {"extra"}, "extra"},
        Rejected{"host_without_scheme", {"--host", "quillmoor.example"}, "--host"},
        Rejected{"relative_version_url", {"--current-version-url=/v.json"}, "--current-version-url"},
        Rejected{"bad_port", {"--current-version-url", "https://a.example:99999/"}, "--current-version-url"},
        Rejected{"empty_host", {"--host="}, "--host"}, Rejected{"host_without_value", {"--host"}, "--host"},
        Rejected{"empty_pattern", {"--download-version-location-format="}, "--download-version-location-format"},
        Rejected{"version_url_twice",
                 {"--current-version-url", "https://a.example/", "--current-version-url", "https://b.example/"},
                 "--current-version-url"},
        Rejected{"host_twice_with_equals", {"--host=https://a.example", "--host=https://b.example"}, "--host"},
        Rejected{"force_twice", {"--force", "--force"}, "--force"},
        Rejected{"force_with_value", {"--force=x"}, "--force=x"},
        Rejected{"force_with_true", {"--force=true"}, "--force=true"},
        Rejected{"force_with_empty_value", {"--force="}, "--force="}, Rejected{"short_force", {"-f"}, "-f"},
        Rejected{"verify_twice", {"--verify", "--verify"}, "--verify"},
        Rejected{"verify_with_value", {"--verify=yes"}, "--verify=yes"},
        Rejected{"unknown_removal", {"--remove-game-files=saves"}, "--remove-game-files"},
        Rejected{"report_without_removal", {"--removal-report", "r.txt"}, "--removal-report"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, VersionIsNameAndNumber) {
  for (const char* flag : {"-V", "--version"}) {
    const auto outcome = parse({flag});
    EXPECT_EQ(outcome.status, 0) << flag;
    EXPECT_EQ(outcome.out, "core 0.1.0\n") << flag;
    EXPECT_EQ(outcome.err, "") << flag;
  }
}

TEST(Settings, HelpListsOptionsWithPlaceholdersAndDefaults) {
  for (const char* flag : {"-h", "--help"}) {
    const auto outcome = parse({flag});
    EXPECT_EQ(outcome.status, 0) << flag;
    EXPECT_EQ(outcome.err, "") << flag;
    EXPECT_EQ(outcome.out.rfind(kUsage, 0), 0u) << outcome.out;
    for (const std::string expected :
         {"--host HOST_URL", "--current-version-url VERSION_URL",
          "--download-version-location-format DOWNLOAD_LOCATION", "--force", "--verify", "-V,--version",
          "https://quillmoor.example", kDefaultVersionUrl, kDefaultPattern}) {
      EXPECT_NE(outcome.out.find(expected), std::string::npos) << expected << " in\n" << outcome.out;
    }
  }
}

TEST(Settings, HelpWinsOverAnInvalidUrl) {
  const auto outcome = parse({"--host", "no-scheme", "--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
}

// The uninstaller's step, which the installer's script runs.
TEST(Settings, RemoveGameFilesTakesWhatAndWhereToReport) {
  const auto outcome = parse({"--remove-game-files", "everything", "--removal-report=left.txt"});
  ASSERT_TRUE(outcome.settings.has_value()) << outcome.err;
  EXPECT_EQ(outcome.settings->remove_game_files, GameFilesRemoval::Everything);
  EXPECT_EQ(outcome.settings->removal_report, std::filesystem::path("left.txt"));
  const auto installed = parse({"--remove-game-files=installed"});
  ASSERT_TRUE(installed.settings.has_value()) << installed.err;
  EXPECT_EQ(installed.settings->remove_game_files, GameFilesRemoval::Installed);
  EXPECT_FALSE(default_settings().remove_game_files.has_value());
}

TEST(Settings, DefaultSettingsMatchAnEmptyCommandLine) {
  const auto defaults = default_settings();
  EXPECT_EQ(defaults.host.href(), kDefaultHost);
  EXPECT_EQ(defaults.current_version_url.href(), kDefaultVersionUrl);
  EXPECT_EQ(defaults.download_version_location_format, kDefaultPattern);
  EXPECT_FALSE(defaults.force);
  EXPECT_FALSE(defaults.verify);
  EXPECT_NE(defaults.host.host_part(), defaults.current_version_url.host_part())
      << "the web site and the update server are different hosts";
}

}  // namespace
}  // namespace quillmoor
