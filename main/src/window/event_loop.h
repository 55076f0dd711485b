#pragma once
// The window's event loop: frames on demand only (on input, a wake, or a repaint request).

#include <SDL.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "imgui.h"
#include "quillmoor/expected.h"
#include "window/cross_thread_wake.h"
#include "window/window.h"

namespace quillmoor::shell {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventLoop(SDL_Window* window) : window_(window) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The earliest request wins.
  void request_repaint_at(Clock::time_point when);
  // Called between frames when the window has moved, perhaps to another
  // monitor: once for all the moves read together.
  void on_window_moved(std::function<void()> handler) { on_window_moved_ = std::move(handler); }
  // Called between frames when the system changed the display's scale setting.
  void on_scale_setting_changed(std::function<void()> handler) { on_scale_setting_changed_ = std::move(handler); }
  // Called before each frame, outside of it (the fonts may change there).
  void before_frame(std::function<void()> handler) { before_frame_ = std::move(handler); }
  std::function<void()> cross_thread_repaint() const { return wake_.waker(); }
  std::function<void()> cross_thread_close() const { return wake_.closer(); }

  // Draws `app` with `context` until the window is closed; an error names the failure.
  Expected<void, std::string> run(App& app, WindowContext& context);

 private:
  Expected<void, std::string> run_frames(App& app, WindowContext& context);
  bool repaint_due() const { return repaint_at_ && *repaint_at_ <= Clock::now(); }
  bool wait_for_event(SDL_Event& event) const;
  // Returns true when the event ends the loop.
  bool handle_event(const SDL_Event& event);
  bool releases_pending_press(const SDL_Event& event) const;
  static bool close_pending();
  // A wake asks for one frame; input asks for a few, so hover and cursor settle.
  int frames_after(const SDL_Event& event, int frames_to_draw) const;
  void feed_pointer_position() const;
  void draw_frame(App& app, WindowContext& context);

  SDL_Window* window_;
  std::function<void()> on_window_moved_;
  std::function<void()> before_frame_;
  std::function<void()> on_scale_setting_changed_;
  bool scale_setting_changed_ = false;
  CrossThreadWake wake_;
  std::optional<Clock::time_point> repaint_at_;
  std::optional<ImVec2> pointer_;
  bool press_pending_ = false;  // a key or button went down since the last frame
  bool close_asked_ = false;
  bool moved_ = false;  // the window moved, or changed display, since the last look    // the system asked the window
                        // to close since the last look
};

}  // namespace quillmoor::shell
