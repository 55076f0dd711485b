#pragma once
// Opening the game's web site in the player's default browser (one source per platform).

#include <string>

namespace quillmoor::shell {

// A failure is not reported: the link is a convenience and the window carries on.
void open_web_address(const std::string& address);

}  // namespace quillmoor::shell
