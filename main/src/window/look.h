#pragma once
// The window's look: the toolkit's theme, the embedded fonts and the artwork textures.

#include <string_view>
#include <vector>

#include "window/glyph_needs.h"
#include "window/image.h"
#include "window/window.h"

namespace quillmoor::shell {

// Fonts and textures, loaded once for the life of the window. The GL context
// must be current when it is destroyed.
class Look {
 public:
  explicit Look(float scale) { resources_.scale = scale; }
  // Does nothing the second time.
  void load();
  // Rasterises the fonts for another scale; between frames only.
  void rescale(float scale);
  // Notes UTF-8 text a frame draws; true when it holds characters the fonts
  // do not carry yet, which refresh_glyphs then adds.
  bool need_text(std::string_view text);
  // Between frames: the fonts again with the characters noted since the last
  // time, from the embedded font or from system fonts. True when they changed.
  bool refresh_glyphs();
  const WindowResources& resources() const { return resources_; }

 private:
  // A system font's bytes and the characters taken from it.
  struct BorrowedFont {
    std::vector<unsigned char> bytes;
    std::vector<unsigned short> ranges;
  };

  void load_fonts();
  void add_fonts();
  std::vector<char32_t> missing_characters() const;
  void borrow_system_fonts();
  void load_textures();

  WindowResources resources_;
  GlyphNeeds glyphs_;
  bool glyphs_changed_ = false;
  std::vector<unsigned short> ranges_;
  std::vector<BorrowedFont> borrowed_;
  GlTexture background_;
  GlTexture cross_;
  bool loaded_ = false;
};

// While it lives, prepare_look on this thread loads `look`.
class PreparingLook {
 public:
  explicit PreparingLook(Look& look);
  ~PreparingLook();
  PreparingLook(const PreparingLook&) = delete;
  PreparingLook& operator=(const PreparingLook&) = delete;
};

}  // namespace quillmoor::shell
