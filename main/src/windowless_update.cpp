// The update without a window, told to the player in native message boxes.
#include "windowless_update.h"

#include <SDL.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quillmoor/logging.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/signal.h"
#include "view/view_frame.h"

namespace quillmoor::shell {
namespace {

constexpr int kFailureStatus = 101;

// A box that cannot be shown (no screen at all) leaves the log as the only trace.
void show_message_box(Uint32 flags, const std::string& text) {
  if (SDL_ShowSimpleMessageBox(flags, kWindowlessTitle, text.c_str(), nullptr) != 0) {
    logging::get("main")->warn("cannot show a message box: {}", SDL_GetError());
  }
}

// The box does not wrap its text: each part of the reason on a line of its own.
std::string one_part_a_line(std::string reason) {
  for (std::size_t at = reason.find("; "); at != std::string::npos; at = reason.find("; ", at)) {
    reason.replace(at, 2, "\n");
  }
  return reason;
}

// The final event, or nothing when the engine ended without one.
std::optional<UpdateEvent> wait_for_final_event(EventReceiver& events) {
  auto log = logging::get("main::view");
  UpdateEvent event = Complete{};
  for (;;) {
    const ReceiveStatus received = events.receive_for(event, std::chrono::seconds(1));
    if (received == ReceiveStatus::Disconnected) {
      log->error("the update engine stopped without a final event");
      return std::nullopt;
    }
    if (received == ReceiveStatus::Empty) {
      continue;
    }
    if (!std::holds_alternative<UpdateProgress>(event)) {
      log->info("core event: {}", debug_text(event));
    }
    if (std::holds_alternative<Complete>(event) || std::holds_alternative<Failed>(event) ||
        std::holds_alternative<Cancelled>(event)) {
      return event;
    }
  }
}

}  // namespace

int update_without_window(Runtime& runtime, const Settings& settings, const UpdateOptions& options,
                          const std::string& reason) {
  // Nobody can press a close button: the cancel is never sent.
  Signal cancel = make_signal();
  EventReceiver events = start_update(runtime, settings, make_cancel_awaitable(std::move(cancel.receiver)), options);
  // The update runs on the workers while the box waits for the player.
  show_message_box(SDL_MESSAGEBOX_ERROR, std::string(kWindowCannotOpen) + ":\n" + one_part_a_line(reason) +
                                             "\n\nThe update runs without the window, and the game starts when it "
                                             "is ready.");
  const auto final_event = wait_for_final_event(events);
  if (final_event && std::holds_alternative<Complete>(*final_event)) {
    return 0;
  }
  const std::string detail = !final_event ? kStoppedWithoutResult
                             : std::holds_alternative<Failed>(*final_event)
                                 ? failure_detail(std::get<Failed>(*final_event).error)
                                 : std::string("cancelled");
  show_message_box(SDL_MESSAGEBOX_ERROR, "Failed: " + detail);
  return kFailureStatus;
}

}  // namespace quillmoor::shell
