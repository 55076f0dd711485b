#pragma once
// A change of the display's scale setting while the window is open (one source per platform).

#include <functional>

namespace quillmoor::shell {

// Runs `changed` on the window's thread when the system tells the window that
// its display's scale changed. Windows: WM_DPICHANGED, which SDL does not pass
// on as an event, through SDL's message hook. X11 tells nothing (Xft.dpi is
// read when the window opens). One watcher at a time; an empty one stops.
void watch_scale_setting(std::function<void()> changed);

}  // namespace quillmoor::shell
