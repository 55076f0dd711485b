#include <SDL.h>

#include "open_web_address.h"

namespace quillmoor::shell {

void open_web_address(const std::string& address) { SDL_OpenURL(address.c_str()); }

}  // namespace quillmoor::shell
