#pragma once
// The launcher view's per-frame logic as plain functions of the view, so that it
// can be driven without a window: engine start, event intake, the close rule.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "quillmoor/event_channel.h"
#include "quillmoor/events.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"
#include "view/view.h"
#include "window/window.h"

namespace quillmoor::shell {

// Starts the update engine; the window passes the real `start_update`.
using UpdateStarter = std::function<EventReceiver(const Settings&, CancelAwaitable)>;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;
using DrawWindow = std::function<void(WindowContext&, LauncherView&)>;
// Sends the window's close command; called from the frame that closes the window.
using CloseWindow = std::function<void()>;

struct FrameServices {
  UpdateStarter start_update;
  SystemClock now = [] { return std::chrono::system_clock::now(); };
  DrawWindow draw;
  CloseWindow close;
};

// A burst of progress events must not hold a frame longer than this.
inline constexpr std::chrono::milliseconds kIntakeBudget{60};
// While the engine is silent and cannot wake the window, the next look at the
// channel; no busy loop.
inline constexpr std::chrono::milliseconds kQuietRecheckDelay{50};

inline constexpr const char* kStoppedWithoutResult = "processing update stopped without a result";

// "http ..." for HttpFailed and so on: the kind's word and the source's message.
std::string failure_detail(const UpdateError& error);
// `now`: when the event is taken, for the download's rate.
void apply_event(LauncherView& view, const UpdateEvent& event,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Completes when `receiver` sees a send, or its sender is dropped; holds no thread.
CancelAwaitable make_cancel_awaitable(SignalReceiver receiver);
void start_engine_once(LauncherView& view, const UpdateStarter& start_update);

struct IntakeOutcome {
  std::size_t applied = 0;
  bool channel_open = false;
};
IntakeOutcome take_events(LauncherView& view, const SystemClock& now);
// Lets the engine's events wake the window when the window supports it.
void connect_engine_wakeup(LauncherView& view, WindowContext& context);
void request_next_frame(WindowContext& context, const IntakeOutcome& intake);

// The window's title for the state shown: "Quill Moor — Downloading 42 %",
// "Quill Moor — Failed"; empty until the engine names a stage.
std::string window_title(const LauncherView& view);
// The taskbar button's progress: a bar while a stage with progress runs, the
// error state after a failure.
TaskbarProgress taskbar_progress(const LauncherView& view);

// True when the frame is to draw nothing.
bool apply_close_rule(LauncherView& view, const CloseWindow& close);

// The web-site link opens only http and https addresses: anything else
// (file:, a custom protocol handler) would run something on the player's
// machine. Others are logged at warn and nothing happens.
bool opens_in_browser(std::string_view address);
void open_site_link(WindowContext& context, const std::string& address);

// The failed state's "Open log folder": the folder, handed to the system the
// way the web link is (its file manager opens it). Nothing when it is not known.
void open_log_folder(WindowContext& context, const LauncherView& view);

// The close button's effect on the view.
void press_close_button(LauncherView& view);

void update_frame(LauncherView& view, WindowContext& context, const FrameServices& services);

}  // namespace quillmoor::shell
