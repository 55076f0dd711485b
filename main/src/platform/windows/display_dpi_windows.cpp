// The effective DPI of the monitor the window is on, as SDL reads it from Windows.
#include <SDL.h>

#include "platform/display_dpi.h"

namespace quillmoor::shell {

std::optional<float> system_display_dpi(SDL_Window* window) {
  const int display = SDL_GetWindowDisplayIndex(window);
  float horizontal_dpi = 0.0f;
  if (display < 0 || SDL_GetDisplayDPI(display, nullptr, &horizontal_dpi, nullptr) != 0) {
    return std::nullopt;
  }
  return horizontal_dpi;
}

}  // namespace quillmoor::shell
