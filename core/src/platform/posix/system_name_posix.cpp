/*
 * Reports a constant from static storage, so the view stays valid.
 */
#include "platform/platform.h"

namespace quillmoor::platform {

std::string_view system_name() { return "Linux"; }

}  // namespace quillmoor::platform
