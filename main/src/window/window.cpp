// run_window: open the window, create the app (which loads the look), run the loop, hide and close.
#include "window/window.h"

#include <optional>
#include <utility>

#include "window/display_scale.h"
#include "window/drag_hit_test.h"
#include "window/event_loop.h"
#include "window/look.h"
#include "window/scale_follower.h"
#include "window/sdl_session.h"
#include "window/window_context.h"

namespace quillmoor::shell {
namespace {

// prepare_look, called by create_app, loads `look`.
Expected<std::unique_ptr<App>, std::string> create_app_with_look(WindowContext& context, Look& look,
                                                                 const CreateApp& create_app) {
  PreparingLook preparing(look);
  return create_app(context);
}

ScreenRect screen_rect_of(SDL_Window* window) {
  ScreenRect rect;
  SDL_GetWindowPosition(window, &rect.x, &rect.y);
  SDL_GetWindowSize(window, &rect.width, &rect.height);
  return rect;
}

void apply(SdlSession& session, Look& look, const std::optional<ScalePlacement>& placement) {
  if (!placement) {
    return;
  }
  session.fit_to_scale(placement->scale);
  SDL_SetWindowPosition(session.window(), placement->window.x, placement->window.y);
  look.rescale(placement->scale);
}

// On a monitor of another scale the window takes its size there, and the
// fonts are rasterised for it (Windows gives each monitor its own scale).
void follow_monitor_scale(SdlSession& session, Look& look, ScaleFollower& follower) {
  apply(session, look, follower.window_moved(screen_rect_of(session.window()), display_scale_of(session.window())));
}

void follow_scale_setting(SdlSession& session, Look& look, ScaleFollower& follower) {
  apply(session, look,
        follower.display_scale_changed(screen_rect_of(session.window()), display_scale_of(session.window())));
}

}  // namespace

Expected<void, WindowError> run_window(const WindowOptions& options, const CreateApp& create_app,
                                       const std::function<void()>& on_closed) {
  // 1. SDL, the borderless OpenGL window and the GUI toolkit.
  SdlSession session;
  if (auto opened = session.open(options); !opened) {
    return opened;
  }

  // 2. What the app sees of the window; the app itself, which loads the look.
  EventLoop loop(session.window());
  DragHitTest drag(session.window());
  Look look(session.scale());
  ScaleFollower follower(session.width_points(), session.height_points(), session.scale());
  loop.on_window_moved([&] { follow_monitor_scale(session, look, follower); });
  loop.on_scale_setting_changed([&] { follow_scale_setting(session, look, follower); });
  loop.before_frame([&] { look.refresh_glyphs(); });
  NativeWindowContext context(session.window(), loop, drag, look);
  auto app = create_app_with_look(context, look, create_app);
  if (!app) {
    return unexpected(WindowError{WindowError::Kind::failed, std::move(app).error()});
  }
  session.show();

  // 3. Frames until the window is closed; then off the screen before anything else.
  auto closed = loop.run(**app, context);
  SDL_HideWindow(session.window());

  // 4. The app goes first, then the look's textures, while the GL context lives.
  app->reset();
  if (!closed) {
    return unexpected(WindowError{WindowError::Kind::failed, std::move(closed).error()});
  }
  if (on_closed) {
    on_closed();
  }
  return {};
}

}  // namespace quillmoor::shell
