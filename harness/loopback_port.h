#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (POSIX).

#include <optional>

namespace quillmoor::harness {

// Bound and released at once; nothing is known of the port afterwards, so a
// caller that needs it free starts its server and retries on a clash.
std::optional<int> free_loopback_port();

}  // namespace quillmoor::harness
