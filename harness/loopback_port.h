#pragma once
// TCP ports on 127.0.0.1 (POSIX): one that was free a moment ago, and whether one is listened on.

#include <optional>

namespace quillmoor::harness {

// Bound and released at once; nothing is known of the port afterwards, so a
// caller that needs it free starts its server and retries on a clash.
std::optional<int> free_loopback_port();

// True when a connection to 127.0.0.1:`port` is accepted.
bool accepts_connections(int port);

}  // namespace quillmoor::harness
