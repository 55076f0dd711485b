#pragma once
// SDL, the borderless OpenGL window, its GL context and the GUI toolkit: opened in order, closed in reverse.

#include <SDL.h>

#include <memory>
#include <string>

#include "quillmoor/expected.h"
#include "window/window.h"

struct ImGuiContext;

namespace quillmoor::shell {

// "<what>: <SDL's last error>".
std::string sdl_failure(const char* what);

struct SdlWindowDestroy {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using SdlWindowPtr = std::unique_ptr<SDL_Window, SdlWindowDestroy>;

struct GlContextDelete {
  void operator()(SDL_GLContext context) const { SDL_GL_DeleteContext(context); }
};
using GlContextPtr = std::unique_ptr<void, GlContextDelete>;

class SdlSession {
 public:
  SdlSession() = default;
  // Closes in reverse order of opening, SDL itself last.
  ~SdlSession();
  SdlSession(const SdlSession&) = delete;
  SdlSession& operator=(const SdlSession&) = delete;

  // Opens everything, or names the first step that failed.
  Expected<void, std::string> open(const WindowOptions& options);
  SDL_Window* window() const { return window_.get(); }

 private:
  Expected<void, std::string> open_window(const WindowOptions& options);
  Expected<void, std::string> open_gl_context();
  Expected<void, std::string> open_gui_toolkit();

  bool sdl_started_ = false;
  SdlWindowPtr window_;
  GlContextPtr gl_;
  ImGuiContext* gui_ = nullptr;
  bool gui_platform_ready_ = false;
  bool gui_renderer_ready_ = false;
};

}  // namespace quillmoor::shell
