#pragma once
// The window's look: the toolkit's theme, the embedded fonts and the artwork textures.

#include "window/image.h"
#include "window/window.h"

namespace quillmoor::shell {

// Fonts and textures, loaded once for the life of the window. The GL context
// must be current when it is destroyed.
class Look {
 public:
  // Does nothing the second time.
  void load();
  const WindowResources& resources() const { return resources_; }

 private:
  void load_fonts();
  void load_textures();

  WindowResources resources_;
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
