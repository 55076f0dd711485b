#pragma once
// The window as the app sees it: run_window, WindowContext, App and prepare_look (SDL2 + Dear ImGui + OpenGL 2.1 or
// newer). Frames are drawn on demand only: on input, or when the application asks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system_colours.h"
#include "platform/taskbar_progress.h"
#include "quillmoor/expected.h"

struct ImFont;

namespace quillmoor::shell {

struct WindowOptions {
  std::string title;  // the application name; also the window title
  int width = 909;    // points; the window has `scale` screen pixels per point
  int height = 451;
};

// Textures and fonts loaded once for the life of the window; the fonts are
// made again when the window moves to a monitor of another scale.
struct WindowResources {
  unsigned background_texture = 0;  // 0 when it could not be decoded
  unsigned cross_texture = 0;
  ImFont* body_font = nullptr;  // proportional, 12.5 points
  ImFont* link_font = nullptr;  // proportional, 18 points
  // Screen pixels per point of the layout: 1 at 100 %, 2 at 200 %. The fonts
  // are rasterised at their size in points times this.
  float scale = 1.0f;
  // Set while the system's high-contrast theme is on: the window then draws in
  // its colours, without the artwork.
  std::optional<SystemColours> system_colours;
};

// Sends the window's close command; usable from any thread. Once the window
// is gone (SDL may be shutting down) it does nothing, like the cross-thread wake.
class CloseHandle {
 public:
  CloseHandle() = default;
  explicit CloseHandle(std::function<void()> push_close) : push_close_(std::move(push_close)) {}
  void close() const {
    if (push_close_) push_close_();
  }

 private:
  std::function<void()> push_close_;
};

class WindowContext {
 public:
  virtual ~WindowContext() = default;
  // Asks for another frame at once.
  virtual void request_repaint() = 0;
  // Asks for a frame after `delay` (the earliest request wins).
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  virtual CloseHandle close_handle() const = 0;
  // Registers the rectangle (window pixels) where a press moves the window (a
  // native move-drag, before the GUI sees the press); clears the exclusions.
  virtual void set_drag_area(float x0, float y0, float x1, float y1) = 0;
  // Keeps a rectangle inside the drag area for the widgets on it (link, close
  // button), so a press there reaches them instead of moving the window.
  virtual void exclude_from_drag_area(float /*x0*/, float /*y0*/, float /*x1*/, float /*y1*/) {}
  // Opens `address` in the default web browser; failures are not reported.
  virtual void open_url(const std::string& address) = 0;
  virtual const WindowResources& resources() const = 0;
  // Tells the window the UTF-8 text a frame draws, so its fonts carry every
  // character of it (from the next frame on, which it then asks for).
  virtual void will_draw_text(std::string_view /*text*/) {}
  // The window's title, which screen readers and the taskbar show; unchanged
  // titles cost nothing.
  virtual void set_title(const std::string& /*title*/) {}
  // The progress on the window's taskbar button, where the system has one.
  virtual void set_taskbar_progress(const TaskbarProgress& /*progress*/) {}
  // A callable that asks for a frame from any thread (and does nothing once the
  // window is gone), so work on other threads can wake a sleeping window.
  // Empty when this window cannot be woken that way.
  virtual std::function<void()> cross_thread_repaint() const { return {}; }
};

class App {
 public:
  virtual ~App() = default;
  // Called once per frame, between ImGui::NewFrame and ImGui::Render.
  virtual void update(WindowContext& context) = 0;
  // The player or the system asked the window to close (Alt+F4, the taskbar's
  // menu), between frames. The window closes only by the close command.
  virtual void on_close_request(WindowContext& context) { context.close_handle().close(); }
};

// Builds the application object once the window and the GUI context exist; an
// error message stops the launcher.
using CreateApp = std::function<Expected<std::unique_ptr<App>, std::string>(WindowContext&)>;

// Why the window did not open, or stopped.
struct WindowError {
  enum class Kind {
    no_display,   // there is no screen to show a window on
    no_graphics,  // a screen, but no window that can draw on it (no usable OpenGL)
    failed,       // the app refused to start, or the loop failed
  };
  Kind kind = Kind::failed;
  std::string message;
};

// Opens the window and runs its loop until it closes. The closed window leaves
// the screen at once; the app is destroyed, then `on_closed` runs, before the
// look, OpenGL, the GUI toolkit and SDL are torn down, so a caller that ends the
// process there skips that teardown. The window shows only once it can draw and
// the app exists. An error names the failure.
Expected<void, WindowError> run_window(const WindowOptions& options, const CreateApp& create_app,
                                       const std::function<void()>& on_closed = {});

// The toolkit's dark theme with opaque white text; fonts and images loaded.
// Call it from CreateApp: it works on the window that run_window is opening on
// this thread (like ImGui's current context). Without one it sets the theme only.
void prepare_look();

}  // namespace quillmoor::shell
