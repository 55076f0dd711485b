#pragma once
// The launcher on a PC whose graphics cannot draw its window: the player is told
// why, and the update still runs, so a current game still starts.

#include <string>

#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/update_options.h"

namespace quillmoor::shell {

// The message box's title and the first part of its text.
inline constexpr const char* kWindowlessTitle = "Quill Moor";
inline constexpr const char* kWindowCannotOpen = "The launcher cannot open its window on this PC's graphics";

// Runs the update to its final event with a native message box instead of the
// window: the box names `reason` while the update runs, and a second one the
// failure, if any. The exit status: 0 after `Complete`, else 101.
int update_without_window(Runtime& runtime, const Settings& settings, const UpdateOptions& options,
                          const std::string& reason);

}  // namespace quillmoor::shell
