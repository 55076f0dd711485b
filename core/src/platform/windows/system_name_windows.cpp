/*
 * Names the platform for the Windows build with a fixed string.
 */
#include "platform/platform.h"

namespace quillmoor::platform {

std::string_view system_name() { return "Windows"; }

}  // namespace quillmoor::platform
