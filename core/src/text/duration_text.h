#pragma once
// Time limits as a message names them.

#include <chrono>
#include <string>

namespace quillmoor::text {

// "60 s", or "250 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace quillmoor::text
