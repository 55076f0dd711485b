// The characters the fonts must carry, and their glyph ranges.
#include "window/glyph_needs.h"

namespace quillmoor::shell {
namespace {

constexpr char32_t latin1_first = 0x20;
constexpr char32_t latin1_last = 0xFF;
constexpr char32_t last_drawable = 0xFFFF;

// The next character of UTF-8 `text` from `at`; U+FFFD for a malformed sequence.
char32_t next_character(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  const int length = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  if (length < 0) {
    return 0xFFFD;
  }
  char32_t c = length == 0 ? lead : lead & (0x3F >> length);
  for (int i = 0; i < length; ++i) {
    if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      return 0xFFFD;
    }
    c = (c << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
  }
  return c;
}

}  // namespace

bool GlyphNeeds::add_text(std::string_view text) {
  bool added = false;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_character(text, at);
    if ((c >= latin1_first && c <= latin1_last) || c < latin1_first || c > last_drawable) {
      continue;
    }
    added = noted_.insert(c).second || added;
  }
  return added;
}

std::vector<unsigned short> glyph_ranges(const std::vector<char32_t>& characters, bool with_latin1) {
  std::vector<unsigned short> ranges;
  if (with_latin1) {
    ranges = {static_cast<unsigned short>(latin1_first), static_cast<unsigned short>(latin1_last)};
  }
  for (const char32_t c : characters) {
    if (c > last_drawable) {
      continue;
    }
    if (ranges.empty()) {
      ranges = {static_cast<unsigned short>(c), static_cast<unsigned short>(c)};
    } else if (ranges.back() + 1 == static_cast<unsigned short>(c)) {
      ranges.back() = static_cast<unsigned short>(c);  // extends the last range
    } else if (c > ranges.back()) {
      ranges.push_back(static_cast<unsigned short>(c));
      ranges.push_back(static_cast<unsigned short>(c));
    }
  }
  ranges.push_back(0);
  return ranges;
}

}  // namespace quillmoor::shell
