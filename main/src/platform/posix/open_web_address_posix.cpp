// Opening the web site on Linux and other POSIX desktops: SDL hands the address to the desktop.
#include <SDL.h>

#include "platform/open_web_address.h"

namespace quillmoor::shell {

void open_web_address(const std::string& address) { SDL_OpenURL(address.c_str()); }

}  // namespace quillmoor::shell
