#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/running_launcher.h"

namespace quillmoor::shell {

// The handle is never closed: the system closes it when the process ends, a
// crash included, and the mutex is gone with the last launcher. Not
// inheritable, so the game it starts does not keep it.
void announce_running_launcher() { (void)CreateMutexW(nullptr, FALSE, L"Local\\QuillMoorLauncher"); }

}  // namespace quillmoor::shell
