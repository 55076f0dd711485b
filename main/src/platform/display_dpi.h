#pragma once
// The DPI the system gives for the monitor a window is on (one source per platform).

#include <optional>

struct SDL_Window;

namespace quillmoor::shell {

// Nothing when the system gives none. Windows: the monitor's effective DPI,
// which follows its scale setting (the manifest makes the launcher per-monitor
// DPI aware). X11 has no per-monitor DPI: the desktop's Xft.dpi resource, the
// setting desktops and toolkits share; the screen's physical size is too often
// wrong to be used.
std::optional<float> system_display_dpi(SDL_Window* window);

}  // namespace quillmoor::shell
