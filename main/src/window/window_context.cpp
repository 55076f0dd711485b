// The WindowContext the app is given, forwarding to the loop, the drag hit test and the browser.
#include "window/window_context.h"

#include "platform/open_web_address.h"
#include "platform/window_title.h"

namespace quillmoor::shell {

void NativeWindowContext::request_repaint() { loop_.request_repaint_at(EventLoop::Clock::now()); }

void NativeWindowContext::request_repaint_after(std::chrono::milliseconds delay) {
  loop_.request_repaint_at(EventLoop::Clock::now() + delay);
}

void NativeWindowContext::set_drag_area(float x0, float y0, float x1, float y1) { drag_.set_area({x0, y0, x1, y1}); }

void NativeWindowContext::exclude_from_drag_area(float x0, float y0, float x1, float y1) {
  drag_.exclude({x0, y0, x1, y1});
}

void NativeWindowContext::open_url(const std::string& address) { open_web_address(address); }

void NativeWindowContext::will_draw_text(std::string_view text) {
  if (look_.need_text(text)) {
    request_repaint();
  }
}

void NativeWindowContext::set_title(const std::string& title) {
  if (title != title_) {
    title_ = title;
    set_window_title(window_, title_);
  }
}

void NativeWindowContext::set_taskbar_progress(const TaskbarProgress& progress) {
  if (!(progress == taskbar_)) {
    taskbar_ = progress;
    show_taskbar_progress(window_, progress);
  }
}

}  // namespace quillmoor::shell
