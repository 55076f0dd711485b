#include "platform/running_launcher.h"

namespace quillmoor::shell {

// No installer to tell.
void announce_running_launcher() {}

}  // namespace quillmoor::shell
