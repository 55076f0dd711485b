// No system-wide high-contrast colours reach an X11 window.
#include "platform/system_colours.h"

namespace quillmoor::shell {

std::optional<SystemColours> high_contrast_colours() { return std::nullopt; }

}  // namespace quillmoor::shell
