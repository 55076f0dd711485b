// WM_DPICHANGED through SDL's hook on the window's messages.
#include <SDL.h>
#include <windows.h>

#include <utility>

#include "platform/scale_setting.h"

namespace quillmoor::shell {
namespace {

// Read and written on the window's thread only: SDL calls the hook there.
std::function<void()>& watcher() {
  static std::function<void()> changed;
  return changed;
}

void SDLCALL on_message(void*, void*, unsigned int message, Uint64, Sint64) {
  if (message == WM_DPICHANGED && watcher()) {
    watcher()();
  }
}

}  // namespace

void watch_scale_setting(std::function<void()> changed) {
  watcher() = std::move(changed);
  SDL_SetWindowsMessageHook(watcher() ? on_message : nullptr, nullptr);
}

}  // namespace quillmoor::shell
