#pragma once
// Which characters the window's fonts must carry: those of the texts it has
// been asked to draw, beyond the Latin-1 it always carries.

#include <set>
#include <string_view>
#include <vector>

namespace quillmoor::shell {

class GlyphNeeds {
 public:
  // Notes the characters of UTF-8 `text`; true when one of them is new.
  // Characters beyond the toolkit's 16-bit range are not drawn and not noted.
  bool add_text(std::string_view text);
  // Every character noted, in order.
  std::vector<char32_t> characters() const { return {noted_.begin(), noted_.end()}; }

 private:
  std::set<char32_t> noted_;
};

// The toolkit's glyph ranges (pairs of first and last, ending with 0) of
// `characters`, in ascending order, and Latin-1 first when `with_latin1`.
std::vector<unsigned short> glyph_ranges(const std::vector<char32_t>& characters, bool with_latin1 = true);

}  // namespace quillmoor::shell
