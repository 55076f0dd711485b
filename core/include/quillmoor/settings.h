#pragma once
// The launcher's whole configuration, read once from the command line.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "quillmoor/game_files_removal.h"

#include "quillmoor/url.h"

namespace quillmoor {

struct Settings {
  url::Url host;                                 // the game's web site
  url::Url current_version_url;                  // the remote version document
  std::string download_version_location_format;  // "%VERSION%" stands for the version
  bool force = false;
  // Every installed file read and held to its recorded content; what differs is repaired.
  bool verify = false;
  // The uninstaller's step instead of an update: what to remove of the game's
  // files, and where to write what stays (UTF-16 text, one path a line).
  std::optional<GameFilesRemoval> remove_game_files;
  std::filesystem::path removal_report;
};

// Parsing ended the process: help or version printed (0) or a rejected command line (2).
struct SettingsExit {
  int status;
};

// Parses the command line (argv[0] is skipped). Help and version go to `out`,
// rejections to `err`.
std::variant<Settings, SettingsExit> parse_settings(int argc, const char* const* argv, std::ostream& out,
                                                    std::ostream& err);

// All four built-in defaults.
Settings default_settings();

}  // namespace quillmoor
