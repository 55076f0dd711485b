#pragma once
// The thorough check --verify makes of an installed build: every file the
// install manifest lists is read whole and held to the content it was
// installed with, the SHA-256 the studio signed for a signed build, else the
// CRC-32, so that a change which kept a file's size and time shows too.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"

namespace quillmoor {

struct ContentCheck {
  std::size_t files = 0;               // how many the manifest lists
  std::vector<std::string> differing;  // their "/" paths, sorted: missing, unreadable or other content
  // Why there is no record to check against (missing, damaged); nothing was read then.
  std::optional<std::string> no_record;
};

// Fails only when `stop` asks the run to end (Cancelled) while files are read.
Expected<ContentCheck, UpdateError> check_installed_content(const std::filesystem::path& build_folder,
                                                            const SignalSender& stop);

}  // namespace quillmoor
