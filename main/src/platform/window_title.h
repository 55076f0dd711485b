#pragma once
// Setting the window's title as UTF-8 text (one source per platform).

#include <string>

struct SDL_Window;

namespace quillmoor::shell {

// Windows: SDL's title, which is the window text screen readers read. X11: SDL
// converts the title through the C library's locale, which is "C" for a program
// that never sets one, and loses every character outside ASCII; the EWMH names
// (_NET_WM_NAME, _NET_WM_ICON_NAME) are set as UTF-8 after it.
void set_window_title(SDL_Window* window, const std::string& title);

}  // namespace quillmoor::shell
