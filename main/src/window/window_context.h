#pragma once
// The WindowContext the app is given: the loop, the drag hit test, the look and the browser behind one interface.

#include <SDL.h>

#include <string>

#include "window/drag_hit_test.h"
#include "window/event_loop.h"
#include "window/look.h"
#include "window/window.h"

namespace quillmoor::shell {

class NativeWindowContext final : public WindowContext {
 public:
  NativeWindowContext(SDL_Window* window, EventLoop& loop, DragHitTest& drag, Look& look)
      : window_(window), loop_(loop), drag_(drag), look_(look) {}

  void request_repaint() override;
  void request_repaint_after(std::chrono::milliseconds delay) override;
  CloseHandle close_handle() const override { return CloseHandle{loop_.cross_thread_close()}; }
  void set_drag_area(float x0, float y0, float x1, float y1) override;
  void exclude_from_drag_area(float x0, float y0, float x1, float y1) override;
  void open_url(const std::string& address) override;
  const WindowResources& resources() const override { return look_.resources(); }
  std::function<void()> cross_thread_repaint() const override { return loop_.cross_thread_repaint(); }
  void will_draw_text(std::string_view text) override;
  void set_title(const std::string& title) override;
  void set_taskbar_progress(const TaskbarProgress& progress) override;

 private:
  SDL_Window* window_;
  std::string title_;
  TaskbarProgress taskbar_;
  EventLoop& loop_;
  DragHitTest& drag_;
  Look& look_;
};

}  // namespace quillmoor::shell
