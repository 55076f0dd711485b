// The X11 desktop's Xft.dpi resource, read through the window's own X connection.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/display_dpi.h"

namespace quillmoor::shell {

std::optional<float> system_display_dpi(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  // The resource database is read when the connection opens; the value is text.
  const char* value = XGetDefault(info.info.x11.display, "Xft", "dpi");
  if (value == nullptr) {
    return std::nullopt;
  }
  char* end = nullptr;
  const float dpi = std::strtof(value, &end);
  if (end == value) {
    return std::nullopt;
  }
  return dpi;
}

}  // namespace quillmoor::shell
