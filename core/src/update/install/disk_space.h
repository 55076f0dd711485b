#pragma once
// Space on the disk, checked before a stage writes, so that a full disk ends
// the update at once with a message the player can act on, not midway.

#include <cstdint>
#include <filesystem>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::install {

// IoError "not enough disk space: need 1.2 GiB on /home, 300 MiB free" when
// `needed` bytes do not fit on the volume that holds `where` (which must exist).
Expected<void, UpdateError> ensure_disk_space(const std::filesystem::path& where, std::uint64_t needed);

// A write that found the disk full, said so: IoError "the disk is full:
// cannot write in <folder>". Any other error, or one whose message says more
// already, is returned as it is.
UpdateError when_disk_full(UpdateError error, const std::filesystem::path& folder);

}  // namespace quillmoor::install
