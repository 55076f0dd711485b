#include "game_files_step.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmoor/game_files_removal.h"
#include "quillmoor/locations.h"
#include "quillmoor/logging.h"

namespace quillmoor::shell {
namespace {

namespace fs = std::filesystem;

// UTF-16LE with a byte-order mark, lines ending in CR LF: what the installer's
// script reads without losing a name outside the ANSI code page.
void write_report(const fs::path& report, const std::vector<std::u16string>& lines) {
  if (report.empty()) return;
  std::ofstream out(report, std::ios::binary | std::ios::trunc);
  const auto put = [&out](char16_t unit) {
    const char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    out.write(bytes, 2);
  };
  put(u'\uFEFF');
  for (const auto& line : lines) {
    for (char16_t unit : line) put(unit);
    put(u'\r');
    put(u'\n');
  }
}

int failed(const Settings& settings, const std::string& reason) {
  logging::get("main")->error("cannot remove the game's files: {}", reason);
  write_report(settings.removal_report, {fs::path(std::u8string(reason.begin(), reason.end())).u16string()});
  return kGameFilesStepFailed;
}

}  // namespace

int run_game_files_step(const Settings& settings) {
  const auto build_folder = locations::BUILD_FOLDER();
  if (!build_folder) return failed(settings, build_folder.error().message());
  auto left = remove_game_files(*build_folder, *settings.remove_game_files);
  if (!left) return failed(settings, left.error());
  std::vector<std::u16string> lines;
  for (fs::path& path : *left) lines.push_back(path.make_preferred().u16string());
  write_report(settings.removal_report, lines);
  return lines.empty() ? kGameFilesGone : kOtherFilesStay;
}

}  // namespace quillmoor::shell
