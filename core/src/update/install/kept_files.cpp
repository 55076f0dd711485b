#include "update/install/kept_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "quillmoor/logging.h"
#include "text/text_decoding.h"
#include "update/install/install_manifest.h"

namespace quillmoor::install {

namespace {

namespace fs = std::filesystem;

// A list of patterns is a few lines; anything larger is no keep file.
constexpr std::uintmax_t kLargestKeepFile = 64 * 1024;

// The launcher's own files in the build: what the new build brings of these is what counts.
constexpr std::array<std::string_view, 3> kLaunchersOwn = {"version.txt", kInstallManifestName, kKeepFileName};

std::string comparable(std::string_view text) {
  auto path = platform::path_from_utf8(text);
  return path ? platform::comparable_path(*path) : std::string(text);
}

bool is_launchers_own(const std::string& comparable_path) {
  return std::any_of(kLaunchersOwn.begin(), kLaunchersOwn.end(),
                     [&](std::string_view own) { return comparable(own) == comparable_path; });
}

std::error_code last_system_error() {
  return errno != 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

// The keep file's text; nothing when the build has none (a link or a folder by that name is none).
std::optional<std::string> keep_file_text(const fs::path& tree) {
  const fs::path file = tree / std::string(kKeepFileName);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error)) || error) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error || size > kLargestKeepFile) {
    logging::get("core")->warn("kept files: the build's {} is ignored: {}", kKeepFileName,
                               error ? error.message() : fmt::format("it is larger than {} bytes", kLargestKeepFile));
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    logging::get("core")->warn("kept files: the build's {} is ignored: it cannot be read", kKeepFileName);
    return std::nullopt;
  }
  return text;
}

// A new file with the content, executable bits and modification time of `from`.
std::error_code copy_anew(const fs::path& from, const fs::path& to) {
  std::error_code error;
  const auto status = fs::symlink_status(from, error);
  if (error) return error;
  const auto executable = static_cast<std::uint32_t>(
      status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  auto output = platform::create_output_file(to, executable);
  if (!output) return output.error();
  errno = 0;
  std::ifstream in(from, std::ios::binary);
  if (!in) return last_system_error();
  std::vector<char> block(64 * 1024);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) return last_system_error();
    if (auto written = output->write_all(block.data(), static_cast<std::size_t>(in.gcount()))) return written;
  }
  if (auto closed = output->close()) return closed;
  const auto time = fs::last_write_time(from, error);
  if (!error) fs::last_write_time(to, time, error);
  return error;
}

// What stands in the new build where a kept file would go: a folder at its
// path, or something other than a real folder on its way (which a link would
// lead out of the tree through). Nothing when the way is free.
std::optional<std::string> in_the_way(const fs::path& tree, const fs::path& relative) {
  std::error_code error;
  fs::path at = tree;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    const auto status = fs::symlink_status(at, error);
    if (error || !fs::exists(status)) return std::nullopt;
    const bool last = std::next(part) == relative.end();
    if (last && fs::is_directory(status)) return "a folder at its path";
    if (!last && !fs::is_directory(status))
      return (fs::is_symlink(status) ? "a link at " : "a file at ") +
             platform::generic_path_to_utf8(at.lexically_relative(tree));
  }
  return std::nullopt;
}

// Links the installed file into the tree in place of what the archive put
// there, or copies it where links fail (another volume, a file system without
// them).
std::error_code carry(const fs::path& from, const fs::path& to) {
  if (auto error = platform::create_folders(to.parent_path())) return error;
  std::error_code error;
  fs::remove(to, error);
  if (error) return error;
  fs::create_hard_link(from, to, error);
  if (!error) return {};
  return copy_anew(from, to);
}

void log_carried(const std::vector<std::string>& carried) {
  if (carried.empty()) return;
  constexpr std::size_t kNamed = 10;
  std::string names;
  for (std::size_t i = 0; i < carried.size() && i < kNamed; ++i) names += (i == 0 ? "" : ", ") + carried[i];
  if (carried.size() > kNamed) names += fmt::format(" and {} more", carried.size() - kNamed);
  logging::get("core")->info("kept files: {} of the player's file{} carried into the new build: {}", carried.size(),
                             carried.size() == 1 ? "" : "s", names);
}

// A refused line as a log can show it: a line of the length of a pattern,
// valid UTF-8, without control characters.
std::string shown_line(std::string_view line) {
  constexpr std::size_t kLongestShown = 100;
  std::string shown = text::decode_to_utf8(line.substr(0, kLongestShown), "utf-8").value_or(std::string());
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
  if (line.size() > kLongestShown) shown += "...";
  return shown;
}

}  // namespace

KeepPatterns read_keep_patterns(const fs::path& tree) {
  const auto text = keep_file_text(tree);
  if (!text) return {};
  std::vector<RefusedKeepPattern> refused;
  KeepPatterns patterns = KeepPatterns::read(*text, refused, comparable);
  for (const auto& bad : refused)
    logging::get("core")->warn("kept files: the pattern \"{}\" is ignored: {}", shown_line(bad.pattern), bad.reason);
  return patterns;
}

bool is_kept(const KeepPatterns& patterns, std::string_view path) {
  return !patterns.empty() && patterns.keeps(comparable(path));
}

std::error_code carry_kept_files(const KeepPatterns& patterns, const fs::path& installed_build, const fs::path& tree) {
  std::error_code error;
  if (patterns.empty()) return {};
  // A first install has no files of the player's yet.
  const auto installed = fs::symlink_status(installed_build, error);
  if (!fs::exists(installed)) return {};
  if (error || !fs::is_directory(installed)) return error;
  std::vector<std::string> carried;
  for (fs::recursive_directory_iterator walk(installed_build, error), end; !error && walk != end;
       walk.increment(error)) {
    const fs::path relative = walk->path().lexically_relative(installed_build);
    const std::string path = platform::comparable_path(relative);
    const auto status = walk->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) {
      if (!patterns.may_keep_inside(path)) walk.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status) || !patterns.keeps(path) || is_launchers_own(path)) continue;
    const std::string shown = platform::generic_path_to_utf8(relative);
    if (auto blocked = in_the_way(tree, relative)) {
      logging::get("core")->warn("kept files: the player's {} is not kept: the new build has {}", shown, *blocked);
      continue;
    }
    if ((error = carry(walk->path(), tree / relative))) break;
    carried.push_back(shown);
  }
  if (!error) log_carried(carried);
  return error;
}

void leave_out_kept_files(const KeepPatterns& patterns, EntryCrcs& crcs, std::vector<signing::ManifestEntry>& entries) {
  if (patterns.empty()) return;
  std::erase_if(crcs, [&](const auto& crc) { return is_kept(patterns, crc.first); });
  std::erase_if(entries, [&](const signing::ManifestEntry& entry) { return is_kept(patterns, entry.name); });
}

}  // namespace quillmoor::install
