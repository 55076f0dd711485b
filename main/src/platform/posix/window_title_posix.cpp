// The title through SDL, then the EWMH names as UTF-8 through the window's own X connection.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/window_title.h"

namespace quillmoor::shell {

void set_window_title(SDL_Window* window, const std::string& title) {
  SDL_SetWindowTitle(window, title.c_str());
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return;
  }
  Display* display = info.info.x11.display;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    XChangeProperty(display, info.info.x11.window, XInternAtom(display, name, False), utf8, 8, PropModeReplace, bytes,
                    static_cast<int>(title.size()));
  }
  // WM_NAME too, for tools that read only it; its type says the bytes are UTF-8.
  XChangeProperty(display, info.info.x11.window, XA_WM_NAME, utf8, 8, PropModeReplace, bytes,
                  static_cast<int>(title.size()));
  XFlush(display);
}

}  // namespace quillmoor::shell
