// Works with the window tests under Xvfb.
#ifndef _WIN32  // whole file

// Opens the launcher window with a view in a given state and draws it, without
// the update engine, so the tests can look at it and press on it.
//
//   window_driver [--host URL] [--status TEXT] [--failed] [--progress VALUE]
//                 [--cancel-receiver] [--no-textures] [--report-frames]
//                 [--high-contrast]
//
// --no-textures draws as if neither image could be decoded; --high-contrast
// as if Windows' high-contrast theme were on, with black, white, yellow links
// and a cyan highlight.
//
// Standard output, one line each:
//   "frame <n>"          with --report-frames, each frame drawn
//   "ready"              two frames have been drawn (the drag area is registered)
//   "open_url <address>" the link asked for the web site (no browser is started)
//   "cancel received"    the cancel signal reached the receiver of --cancel-receiver
//   "close_requested"    the close button was pressed; the window then closes
// Exit status 0 when the window closed, 101 when it could not be opened, 2 for
// a bad command line.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "quillmoor/settings.h"
#include "quillmoor/signal.h"
#include "quillmoor/url.h"
#include "view/draw.h"
#include "view/view.h"
#include "view/view_frame.h"
#include "window/window.h"

namespace {

using namespace quillmoor;
using namespace quillmoor::shell;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Options {
  std::string host = "https://quillmoor.example/news?from=launcher";
  std::string status;
  bool failed = false;
  float progress = 0.0f;
  bool cancel_receiver = false;
  bool no_textures = false;
  bool report_frames = false;
  bool high_contrast = false;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--host" && has_value) {
      options.host = argv[++i];
    } else if (arg == "--status" && has_value) {
      options.status = argv[++i];
    } else if (arg == "--progress" && has_value) {
      options.progress = std::strtof(argv[++i], nullptr);
    } else if (arg == "--failed") {
      options.failed = true;
    } else if (arg == "--cancel-receiver") {
      options.cancel_receiver = true;
    } else if (arg == "--no-textures") {
      options.no_textures = true;
    } else if (arg == "--report-frames") {
      options.report_frames = true;
    } else if (arg == "--high-contrast") {
      options.high_contrast = true;
    } else {
      std::fprintf(stderr, "window_driver: unexpected argument %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// Passes everything to the real window but reports web-site requests instead
// of starting a browser.
class ReportingContext final : public WindowContext {
 public:
  ReportingContext(WindowContext& window, const Options& options) : window_(window), resources_(window.resources()) {
    if (options.no_textures) {
      resources_.background_texture = 0;
      resources_.cross_texture = 0;
    }
    if (options.high_contrast) {
      resources_.system_colours = SystemColours{0xFF000000u, 0xFFFFFFFFu, 0xFF00FFFFu, 0xFFFFFF00u};
    }
  }

  void request_repaint() override { window_.request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds delay) override { window_.request_repaint_after(delay); }
  CloseHandle close_handle() const override { return window_.close_handle(); }
  void set_drag_area(float x0, float y0, float x1, float y1) override { window_.set_drag_area(x0, y0, x1, y1); }
  void exclude_from_drag_area(float x0, float y0, float x1, float y1) override {
    window_.exclude_from_drag_area(x0, y0, x1, y1);
  }
  void open_url(const std::string& address) override { say("open_url " + address); }
  void will_draw_text(std::string_view text) override { window_.will_draw_text(text); }
  const WindowResources& resources() const override { return resources_; }

 private:
  WindowContext& window_;
  WindowResources resources_;
};

class DriverApp final : public App {
 public:
  DriverApp(LauncherView view, const Options& options) : view_(std::move(view)), options_(options) {}

  void on_close_request(WindowContext& context) override {
    press_close_button(view_);
    context.request_repaint();
  }

  void update(WindowContext& context) override {
    ReportingContext reporting(context, options_);
    draw_window(reporting, view_);
    ++frames_;
    if (options_.report_frames) {
      say("frame " + std::to_string(frames_));
    }
    if (frames_ == 2) {
      say("ready");
    }
    if (view_.close_requested && !closing_) {
      closing_ = true;
      say("close_requested");
      context.close_handle().close();
    }
  }

 private:
  LauncherView view_;
  Options options_;
  int frames_ = 0;
  bool closing_ = false;
};

void listen_for_cancel(const SignalSender& cancel) {
  SignalReceiver::async_wait_changed(cancel.subscribe(), [](SignalWait wait) {
    if (wait == SignalWait::Changed) {
      say("cancel received");
    }
  });
}

Expected<std::unique_ptr<App>, std::string> create_driver_app(const Options& options) {
  prepare_look();
  auto host = url::Url::parse(options.host);
  if (!host) {
    return unexpected(std::string("bad --host"));
  }
  auto view = LauncherView::create(*host, default_settings());
  if (!view) {
    return unexpected(std::move(view).error());
  }
  view->status = options.status;
  view->failed = options.failed;
  view->progress = options.progress;
  if (options.cancel_receiver) {
    listen_for_cancel(view->cancel);
  }
  return std::unique_ptr<App>(std::make_unique<DriverApp>(std::move(*view), options));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    return 2;
  }
  auto closed =
      run_window({"Quill Moor launcher", 909, 451}, [&options](WindowContext&) { return create_driver_app(options); });
  if (!closed) {
    std::fprintf(stderr, "%s\n", closed.error().message.c_str());
    return 101;
  }
  return 0;
}

#endif  // _WIN32
