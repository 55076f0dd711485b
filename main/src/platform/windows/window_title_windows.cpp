// The title through SDL, which sets the window text as UTF-16.
#include <SDL.h>

#include "platform/window_title.h"

namespace quillmoor::shell {

void set_window_title(SDL_Window* window, const std::string& title) { SDL_SetWindowTitle(window, title.c_str()); }

}  // namespace quillmoor::shell
