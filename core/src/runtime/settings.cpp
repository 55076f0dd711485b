#include "quillmoor/settings.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "quillmoor/launcher_release.h"

namespace quillmoor {

namespace {

constexpr const char* kCommandName = "core";
constexpr int kRejectedStatus = 2;

constexpr const char* kDefaultHostUrl = QUILLMOOR_DEFAULT_HOST_URL;
constexpr const char* kDefaultCurrentVersionUrl = QUILLMOOR_DEFAULT_UPDATE_SERVER "/WindowsPlayer_version.config.json";
constexpr const char* kDefaultDownloadLocationFormat =
    QUILLMOOR_DEFAULT_UPDATE_SERVER "/builds/StandaloneWindows/%VERSION%/Quillmoor.zip";

constexpr std::string_view kForceOption = "--force";
constexpr std::string_view kVerifyOption = "--verify";

struct RawSettings {
  std::string host = kDefaultHostUrl;
  std::string current_version_url = kDefaultCurrentVersionUrl;
  std::string download_version_location_format = kDefaultDownloadLocationFormat;
  bool force = false;
  bool verify = false;
  std::string remove_game_files;
  std::string removal_report;
};

void add_value_option(CLI::App& app, const char* name, const char* placeholder, std::string& target) {
  app.add_option(name, target)
      ->type_name(placeholder)
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void define_options(CLI::App& app, RawSettings& raw) {
  app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(launcher_release_version()));
  add_value_option(app, "--host", "HOST_URL", raw.host);
  add_value_option(app, "--current-version-url", "VERSION_URL", raw.current_version_url);
  add_value_option(app, "--download-version-location-format", "DOWNLOAD_LOCATION",
                   raw.download_version_location_format);
  app.add_flag(std::string(kForceOption), raw.force)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag(std::string(kVerifyOption), raw.verify,
               "read every installed file, check its content against the install's record and repair what differs")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* removal = app.add_option("--remove-game-files", raw.remove_game_files,
                                 "the uninstaller's step: remove the game's files the launcher installed, or "
                                 "everything in the game's folder, instead of updating")
                      ->type_name("installed|everything")
                      ->check(CLI::IsMember({"installed", "everything"}))
                      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--removal-report", raw.removal_report, "where --remove-game-files writes what stays")
      ->type_name("FILE")
      ->needs(removal)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::string rejection_text(const CLI::App& app, std::string_view message) {
  return std::string(message) + "\n" + CLI::Formatter().make_usage(&app, kCommandName) +
         "Run with --help for more information.\n";
}

// The option parser would read "--force=x" (and "--force=") as a value for the flag.
struct FlagWithValue {
  std::string_view flag;
  std::string argument;
};
std::optional<FlagWithValue> flag_given_a_value(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") {
      break;
    }
    for (const std::string_view flag : {kForceOption, kVerifyOption}) {
      if (argument.size() > flag.size() && argument.starts_with(flag) && argument[flag.size()] == '=') {
        return FlagWithValue{flag, std::string(argument)};
      }
    }
  }
  return std::nullopt;
}

std::variant<url::Url, std::string> parse_absolute_url(const char* option, const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) {
    return std::string("invalid value '") + text + "' for " + option + ": " + std::string(parsed.error().message());
  }
  return std::move(parsed).value();
}

std::variant<Settings, std::string> convert(RawSettings raw) {
  auto host = parse_absolute_url("--host", raw.host);
  if (auto* message = std::get_if<std::string>(&host)) {
    return std::move(*message);
  }
  auto current_version_url = parse_absolute_url("--current-version-url", raw.current_version_url);
  if (auto* message = std::get_if<std::string>(&current_version_url)) {
    return std::move(*message);
  }
  Settings settings;
  settings.host = std::get<url::Url>(std::move(host));
  settings.current_version_url = std::get<url::Url>(std::move(current_version_url));
  settings.download_version_location_format = std::move(raw.download_version_location_format);
  settings.force = raw.force;
  settings.verify = raw.verify;
  if (!raw.remove_game_files.empty())
    settings.remove_game_files =
        raw.remove_game_files == "everything" ? GameFilesRemoval::Everything : GameFilesRemoval::Installed;
  if (!raw.removal_report.empty()) {
    auto report = platform::path_from_utf8(raw.removal_report);
    if (!report) return "invalid value '" + raw.removal_report + "' for --removal-report: not UTF-8";
    settings.removal_report = std::move(*report);
  }
  return settings;
}

}  // namespace

std::variant<Settings, SettingsExit> parse_settings(int argc, const char* const* argv, std::ostream& out,
                                                    std::ostream& err) {
  CLI::App app{"", kCommandName};
  RawSettings raw;
  define_options(app, raw);
  app.failure_message(
      [](const CLI::App* failed, const CLI::Error& error) { return rejection_text(*failed, error.what()); });

  if (auto given = flag_given_a_value(argc, argv)) {
    err << rejection_text(app, "The flag " + std::string(given->flag) + " takes no value: " + given->argument);
    return SettingsExit{kRejectedStatus};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    return SettingsExit{status == 0 ? 0 : kRejectedStatus};
  }

  auto settings = convert(std::move(raw));
  if (auto* message = std::get_if<std::string>(&settings)) {
    err << rejection_text(app, *message);
    return SettingsExit{kRejectedStatus};
  }
  return std::get<Settings>(std::move(settings));
}

Settings default_settings() {
  // A built-in URL that does not parse makes std::get throw std::bad_variant_access here.
  auto settings = convert(RawSettings{});
  return std::get<Settings>(std::move(settings));
}

}  // namespace quillmoor
