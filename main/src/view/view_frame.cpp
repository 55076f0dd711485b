// The launcher view's per-frame logic: engine start, event intake, the close rule.
#include "view/view_frame.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "quillmoor/address_for_log.h"
#include "quillmoor/logging.h"
#include "quillmoor/url.h"

namespace quillmoor::shell {

namespace {

// Each frame moves the engine's queued events into the LauncherView, then decides from that record
// whether to close or draw. The view's flags carry state between frames: started guards the single
// engine start, finished marks a final event or a lost engine, and close_requested comes from
// completion or the close button. Closing needs both of the last two, so a press during an update
// only sends the cancel signal and the window waits for the engine's last word.
constexpr const char* kLogTarget = "main::view";

std::string status_text(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::CheckVersion: return "Check version";
    case UpdateStage::Download: return "Downloading";
    case UpdateStage::Unpack: return "Prepare";
    case UpdateStage::Offline: return "Offline: starting the installed version";
    case UpdateStage::WaitingForFiles: return "Waiting for files in use\xE2\x80\xA6";
    case UpdateStage::WaitingForGame: return "Waiting for Quill Moor to close";
  }
  return std::string(stage_name(stage));
}

// Leaves close_requested alone, so a failure stays on screen until the player closes the window.
void mark_failed(LauncherView& view, const std::string& detail) {
  view.status = "Failed: " + detail;
  view.finished = true;
  view.failed = true;
}

// The engine always ends with a final event; losing it must still leave a window
// that the close button can close.
void treat_silent_end_as_failure(LauncherView& view) {
  // A disconnect after a final event is normal and is seen again on later frames; without this
  // check it would overwrite "Complete" with a failure.
  if (view.finished) {
    return;
  }
  logging::get(kLogTarget)->error("the update engine stopped without a final event");
  mark_failed(view, kStoppedWithoutResult);
}

bool intake_budget_spent(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now) {
  // A clock that went backwards counts as time not yet spent.
  return now >= start && now - start >= kIntakeBudget;
}

// Progress is left out because its bursts would flood the log.
void log_event(const UpdateEvent& event) {
  if (!std::holds_alternative<UpdateProgress>(event)) {
    logging::get(kLogTarget)->info("core event: {}", debug_text(event));
  }
}

}  // namespace

std::string failure_detail(const UpdateError& error) {
  switch (error.kind()) {
    case UpdateError::Kind::Cancelled: return "cancelled";
    case UpdateError::Kind::HttpFailed: return "http " + error.message();
    case UpdateError::Kind::UrlParserFailed: return "settings " + error.message();
    case UpdateError::Kind::IoError: return "io " + error.message();
    case UpdateError::Kind::ZipError: return "unzip " + error.message();
    case UpdateError::Kind::CustomError: return "processing " + error.message();
  }
  return "processing " + error.message();
}

// The figures of the stage under way, once there are any; the stage's own
// text stays until then (the 0 that starts a stage is no figure).
void show_figures(LauncherView& view, const UpdateProgress& progress, std::chrono::system_clock::time_point now) {
  if (view.finished) return;
  if (view.stage == UpdateStage::Download && progress.bytes) {
    view.download_meter.add(now, progress.bytes->done);
    view.status =
        download_status_text(progress.bytes->done, progress.bytes->total, view.download_meter.bytes_per_second(),
                             view.download_meter.time_left(progress.bytes->total));
  } else if (view.stage == UpdateStage::Unpack && std::isfinite(progress.value) && progress.value > 0.0f) {
    view.status = install_status_text(progress.value);
  }
}

void apply_event(LauncherView& view, const UpdateEvent& event, std::chrono::system_clock::time_point now) {
  std::visit(
      [&view, now](const auto& value) {
        using Event = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Event, UpdateStatus>) {
          view.status = status_text(value.stage);
          view.stage = value.stage;
          view.download_meter.restart();
        } else if constexpr (std::is_same_v<Event, UpdateProgress>) {
          view.progress = value.value;
          show_figures(view, value, now);
        } else if constexpr (std::is_same_v<Event, Failed>) {
          mark_failed(view, failure_detail(value.error));
        } else if constexpr (std::is_same_v<Event, Complete>) {
          view.status = "Complete";
          view.finished = true;
          view.close_requested = true;
        } else if constexpr (std::is_same_v<Event, Cancelled>) {
          view.status = "Cancelled";
          view.finished = true;
        }
      },
      event);
}

CancelAwaitable make_cancel_awaitable(SignalReceiver receiver) {
  // CancelAwaitable is copyable; the receiver is not, so it is shared and taken once.
  auto held = std::make_shared<SignalReceiver>(std::move(receiver));
  return [held](std::function<void()> on_cancel) {
    // The wait's result is ignored, so a dropped sender cancels just as a send does. The receiver
    // is moved out here, which makes the awaitable good for one call.
    SignalReceiver::async_wait_changed(std::move(*held),
                                       [on_cancel = std::move(on_cancel)](SignalWait) { on_cancel(); });
  };
}

void start_engine_once(LauncherView& view, const UpdateStarter& start_update) {
  if (view.started) {
    return;
  }
  view.started = true;
  view.events.emplace(start_update(view.settings, make_cancel_awaitable(view.cancel.subscribe())));
}

IntakeOutcome take_events(LauncherView& view, const SystemClock& now) {
  IntakeOutcome outcome;
  if (!view.events) {
    return outcome;
  }
  const auto start = now();
  UpdateEvent event = Complete{};
  while (true) {
    const auto received = view.events->try_receive(event);
    if (received == ReceiveStatus::Disconnected) {
      treat_silent_end_as_failure(view);
      return outcome;
    }
    outcome.channel_open = true;
    if (received == ReceiveStatus::Empty) {
      return outcome;
    }
    log_event(event);
    apply_event(view, event, start);  // a batch spans at most the intake budget
    ++outcome.applied;
    if (intake_budget_spent(start, now())) {
      return outcome;
    }
  }
}

void connect_engine_wakeup(LauncherView& view, WindowContext& context) {
  if (!view.events) {
    return;
  }
  if (auto repaint = context.cross_thread_repaint()) {
    view.events->on_wake(std::move(repaint));
  }
}

void request_next_frame(WindowContext& context, const IntakeOutcome& intake) {
  // Intake may have stopped on its budget with events still queued, so another frame follows at
  // once.
  if (intake.applied > 0) {
    context.request_repaint();
  } else if (intake.channel_open && !context.cross_thread_repaint()) {
    // Without a wake from the engine's side, look again soon.
    context.request_repaint_after(kQuietRecheckDelay);
  }
}

namespace {

constexpr const char* kTitlePrefix = "Quill Moor — ";

bool shows_progress(const LauncherView& view) {
  return !view.finished && (view.stage == UpdateStage::Download || view.stage == UpdateStage::Unpack);
}

// Whole percent, rounded down so 100 % means done.
int whole_percent(float progress) {
  if (!std::isfinite(progress)) {
    return progress > 0.0f ? 100 : 0;
  }
  return static_cast<int>(std::floor(std::clamp(progress, 0.0f, 1.0f) * 100.0f));
}

}  // namespace

std::string window_title(const LauncherView& view) {
  if (view.failed) {
    return std::string(kTitlePrefix) + "Failed";
  }
  if (view.status.empty()) {
    return {};
  }
  if (shows_progress(view)) {
    // The stage's own word: the status line's figures are too long for a title.
    return kTitlePrefix + status_text(*view.stage) + " " + std::to_string(whole_percent(view.progress)) + " %";
  }
  return kTitlePrefix + view.status;
}

TaskbarProgress taskbar_progress(const LauncherView& view) {
  if (view.failed) {
    return {TaskbarProgress::State::error, view.progress};
  }
  if (shows_progress(view)) {
    return {TaskbarProgress::State::normal, view.progress};
  }
  return {};
}

bool apply_close_rule(LauncherView& view, const CloseWindow& close) {
  if (view.close_requested && view.finished) {
    view.closing = true;
    // Sent from the frame itself: the window then ends its loop before it draws again.
    close();
  }
  return view.closing;
}

bool opens_in_browser(std::string_view address) {
  auto parsed = url::Url::parse(address);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

void open_site_link(WindowContext& context, const std::string& address) {
  if (!opens_in_browser(address)) {
    logging::get("main")->warn("not opening the web-site link {}: only http and https addresses are opened",
                               url::address_for_log(address));
    return;
  }
  context.open_url(address);
}

void open_log_folder(WindowContext& context, const LauncherView& view) {
  if (view.log_folder.empty()) return;
  context.open_url(view.log_folder);
}

void press_close_button(LauncherView& view) {
  view.close_requested = true;
  // With no receiver left there is nothing to cancel; the next frame's close rule acts on the flag
  // alone.
  if (view.cancel.receiver_count() > 0) {
    view.cancel.send();
  }
}

void update_frame(LauncherView& view, WindowContext& context, const FrameServices& services) {
  if (!view.started) {
    start_engine_once(view, services.start_update);
    // The engine wakes the window when it has news, so a silent engine costs no frames.
    connect_engine_wakeup(view, context);
  }
  request_next_frame(context, take_events(view, services.now));
  if (const std::string title = window_title(view); !title.empty()) {
    context.set_title(title);
  }
  context.set_taskbar_progress(taskbar_progress(view));
  if (apply_close_rule(view, services.close)) {
    return;
  }
  services.draw(context, view);
}

}  // namespace quillmoor::shell
