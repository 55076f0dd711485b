// The window's application object: the launcher view wired to the runtime and the drawing.
#include "launcher_app.h"

#include <memory>
#include <utility>

#include "quillmoor/pipeline.h"
#include "view/draw.h"
#include "view/view.h"
#include "view/view_frame.h"

namespace quillmoor::shell {

namespace {

class LauncherApp final : public App {
 public:
  LauncherApp(LauncherView view, FrameServices services) : view_(std::move(view)), services_(std::move(services)) {}

  void update(WindowContext& context) override { update_frame(view_, context, services_); }
  // As the close button: the update is cancelled and the window waits for its end.
  void on_close_request(WindowContext& context) override {
    press_close_button(view_);
    context.request_repaint();
  }

 private:
  LauncherView view_;
  FrameServices services_;
};

// The returned callbacks outlive this call. The update callback refers to `runtime`, which must
// therefore outlive them, but keeps its own copy of the options.
FrameServices window_services(Runtime& runtime, WindowContext& context, UpdateOptions update_options) {
  FrameServices services;
  services.start_update = [&runtime, update_options = std::move(update_options)](const Settings& settings,
                                                                                 CancelAwaitable cancel) {
    return start_update(runtime, settings, std::move(cancel), update_options);
  };
  services.draw = [](WindowContext& frame_context, LauncherView& view) { draw_window(frame_context, view); };
  // Captures the close handle rather than the context, so this callback holds no reference to the
  // context.
  services.close = [handle = context.close_handle()] { handle.close(); };
  return services;
}

}  // namespace

CreateApp make_create_app(Runtime& runtime, const Settings& settings, UpdateOptions update_options) {
  return [&runtime, &settings, update_options = std::move(update_options)](
             WindowContext& context) -> Expected<std::unique_ptr<App>, std::string> {
    prepare_look();
    auto view = LauncherView::create(settings.host, settings);
    if (!view) {
      return unexpected(std::move(view).error());
    }
    return std::unique_ptr<App>(
        std::make_unique<LauncherApp>(std::move(view).value(), window_services(runtime, context, update_options)));
  };
}

}  // namespace quillmoor::shell
