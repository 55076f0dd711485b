// The standard streams are the terminal's or the caller's.
#include "platform/text_output.h"

namespace quillmoor::shell {

bool connect_text_output() { return true; }

}  // namespace quillmoor::shell
