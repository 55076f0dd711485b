// X11 desktops have no common taskbar progress.
#include "platform/taskbar_progress.h"

namespace quillmoor::shell {

void show_taskbar_progress(SDL_Window*, const TaskbarProgress&) {}

}  // namespace quillmoor::shell
