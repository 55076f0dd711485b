#pragma once
// System fonts for the characters the launcher's own font lacks (one source per platform).

#include <filesystem>
#include <vector>

namespace quillmoor::shell {

// Font files to borrow glyphs from, best first; they may lack some of
// `missing` too (the caller checks each glyph). Linux: fontconfig's fonts
// that cover any of them. Windows: the fonts every Windows has for the
// scripts DejaVu Sans lacks (Segoe UI, Nirmala UI, the CJK and Thai faces).
std::vector<std::filesystem::path> fallback_font_files(const std::vector<char32_t>& missing);

}  // namespace quillmoor::shell
