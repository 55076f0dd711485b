// The window's event loop: waiting for events, feeding them to ImGui, drawing frames when due.
#include "window/event_loop.h"

#include <GL/gl.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "imgui_impl_sdl.h"
#include "platform/scale_setting.h"
#include "window/gl_renderer.h"
#include "window/sdl_session.h"

namespace quillmoor::shell {
namespace {

// Frames drawn after each input, so hover state and the cursor shape (which the
// SDL backend applies one frame late) settle before the loop sleeps again.
constexpr int settle_frames = 3;

// (12, 12, 12) at alpha 180, premultiplied: where the artwork is partly
// transparent the blend then shows exactly this colour underneath.
constexpr float clear_alpha = 180.0f / 255.0f;
constexpr float clear_grey = 12.0f / 255.0f * clear_alpha;

}  // namespace

void EventLoop::request_repaint_at(Clock::time_point when) {
  if (!repaint_at_ || when < *repaint_at_) {
    repaint_at_ = when;
  }
}

bool EventLoop::wait_for_event(SDL_Event& event) const {
  if (!repaint_at_) {
    return SDL_WaitEvent(&event) == 1;
  }
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*repaint_at_ - Clock::now());
  const auto timeout = std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0, INT32_MAX);
  return SDL_WaitEventTimeout(&event, static_cast<int>(timeout)) == 1;
}

// ImGui 1.86 samples key and button state once per frame, so a press and its
// release handled before the same frame would be lost (a quick tap, or
// synthetic input): the press gets a frame of its own.
bool EventLoop::releases_pending_press(const SDL_Event& event) const {
  return press_pending_ && (event.type == SDL_KEYUP || event.type == SDL_MOUSEBUTTONUP);
}

// The close command is waiting in the queue: the loop ends before it draws again.
bool EventLoop::close_pending() {
  SDL_Event event;
  return SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0;
}

int EventLoop::frames_after(const SDL_Event& event, int frames_to_draw) const {
  return wake_.is_wake(event) ? frames_to_draw : settle_frames;
}

bool EventLoop::handle_event(const SDL_Event& event) {
  if (wake_.is_wake(event)) {
    request_repaint_at(Clock::now());
    return false;
  }
  ImGui_ImplSDL2_ProcessEvent(&event);
  if (event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN) {
    press_pending_ = true;
  }
  switch (event.type) {
    case SDL_QUIT: return true;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        close_asked_ = true;
      }
      if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
        pointer_.reset();
      }
      if (event.window.event == SDL_WINDOWEVENT_MOVED || event.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED) {
        moved_ = true;  // where it was dropped counts, once the queued moves are read
      }
      return false;
    case SDL_MOUSEMOTION:
      pointer_ = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
      return false;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      pointer_ = ImVec2(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
      return false;
    default: return false;
  }
}

// ImGui 1.86's SDL backend reads the pointer from SDL's global mouse state,
// which is not updated for synthetic pointer moves (xdotool under Xvfb); the
// window's own motion events are always right.
void EventLoop::feed_pointer_position() const {
  ImGui::GetIO().MousePos = pointer_.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
}

void EventLoop::draw_frame(App& app, WindowContext& context) {
  if (before_frame_) {
    before_frame_();
  }
  press_pending_ = false;
  gl_renderer_new_frame();
  ImGui_ImplSDL2_NewFrame();
  feed_pointer_position();
  ImGui::NewFrame();
  // Every request is for a frame after this one; the app asks again if it must.
  repaint_at_.reset();
  app.update(context);
  if (close_pending()) {
    // The app closed the window in this frame; showing the frame would only delay that.
    ImGui::EndFrame();
    return;
  }
  ImGui::Render();

  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(clear_grey, clear_grey, clear_grey, clear_alpha);
  glClear(GL_COLOR_BUFFER_BIT);
  gl_renderer_draw();
  SDL_GL_SwapWindow(window_);
}

Expected<void, std::string> EventLoop::run(App& app, WindowContext& context) {
  // The system's message comes while SDL reads the window's messages, inside
  // the wait: noted, and the wait ended by a wake.
  watch_scale_setting([this, wake = wake_.waker()] {
    scale_setting_changed_ = true;
    if (wake) wake();
  });
  const auto result = run_frames(app, context);
  watch_scale_setting({});
  return result;
}

Expected<void, std::string> EventLoop::run_frames(App& app, WindowContext& context) {
  int frames_to_draw = settle_frames;
  for (;;) {
    bool quit = false;
    SDL_Event event;
    if (frames_to_draw == 0 && !repaint_due()) {
      if (wait_for_event(event)) {
        quit = handle_event(event);
        frames_to_draw = frames_after(event, frames_to_draw);
      } else if (!repaint_at_) {
        // Only an error ends a wait without a deadline; retrying would spin.
        return unexpected(sdl_failure("waiting for window events failed"));
      }
    }
    while (!quit && SDL_PollEvent(&event) == 1) {
      if (releases_pending_press(event)) {
        draw_frame(app, context);
      }
      quit = handle_event(event);
      frames_to_draw = frames_after(event, frames_to_draw);
    }
    if (quit) {
      return {};
    }
    if (scale_setting_changed_) {
      scale_setting_changed_ = false;
      moved_ = false;  // the new scale is decided once, here
      if (on_scale_setting_changed_) {
        on_scale_setting_changed_();
      }
    }
    if (moved_) {
      moved_ = false;
      if (on_window_moved_) {
        on_window_moved_();
      }
    }
    if (close_asked_) {
      close_asked_ = false;
      app.on_close_request(context);
      frames_to_draw = std::max(frames_to_draw, 1);
    }
    if (frames_to_draw > 0 || repaint_due()) {
      draw_frame(app, context);
      frames_to_draw = std::max(frames_to_draw - 1, 0);
    }
  }
}

}  // namespace quillmoor::shell
