// Start-up texts on the console or in a message box.
#include "startup_text.h"

#include <SDL.h>

#include <iostream>

namespace quillmoor::shell {

void tell_player(bool has_console, TextKind kind, const std::string& text) {
  if (text.empty()) {
    return;
  }
  if (has_console) {
    (kind == TextKind::error ? std::cerr : std::cout) << text << std::flush;
    return;
  }
  const std::string shown = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  const Uint32 flags = kind == TextKind::error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
  SDL_ShowSimpleMessageBox(flags, "Quill Moor launcher", shown.c_str(), nullptr);
}

}  // namespace quillmoor::shell
