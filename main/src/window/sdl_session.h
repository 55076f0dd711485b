#pragma once
// SDL, the borderless OpenGL window, its GL context and the GUI toolkit: opened in order, closed in reverse.

#include <SDL.h>

#include <memory>
#include <optional>
#include <string>

#include "quillmoor/expected.h"
#include "window/window.h"

struct ImGuiContext;

namespace quillmoor::shell {

struct GlProfile;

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

  // Opens everything, or names the first step that failed. The window is
  // sized for the scale of the monitor it opens on, and stays hidden.
  Expected<void, WindowError> open(const WindowOptions& options);
  // Puts the window on the screen; once it can draw, so no empty window shows.
  void show();
  SDL_Window* window() const { return window_.get(); }
  // Screen pixels per point of the window's size, as last fitted.
  float scale() const { return scale_; }
  // Gives the window its size in points at `scale` pixels per point.
  void fit_to_scale(float scale);
  // The window's size in points, as opened.
  int width_points() const { return options_.width; }
  int height_points() const { return options_.height; }

 private:
  Expected<void, WindowError> open_window(const WindowOptions& options);
  Expected<void, WindowError> open_gl_context();
  std::optional<std::string> try_gl_profile(const GlProfile& profile);
  Expected<void, WindowError> open_gui_toolkit();

  bool sdl_started_ = false;
  WindowOptions options_;
  float scale_ = 1.0f;
  SdlWindowPtr window_;
  GlContextPtr gl_;
  const GlProfile* profile_ = nullptr;  // the context's, once made
  ImGuiContext* gui_ = nullptr;
  bool gui_platform_ready_ = false;
  bool gui_renderer_ready_ = false;
};

}  // namespace quillmoor::shell
