// X11 sends no message when the desktop's Xft.dpi changes.
#include "platform/scale_setting.h"

namespace quillmoor::shell {

void watch_scale_setting(std::function<void()>) {}

}  // namespace quillmoor::shell
