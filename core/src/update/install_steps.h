#pragma once
// The steps of install_build, and a test seam that stops it after one of them
// the way a crash would: no rollback, whatever is on disk stays.

#include <optional>

namespace quillmoor::detail {

enum class InstallStep {
  Staged,              // the unpacked tree sits next to the build folder
  OldBuildMovedAside,  // the installed build carries its previous-build name
  NewBuildMovedIn,     // the new tree is the build folder, without its version file
  VersionWritten,      // the previous build is still next to it
};

void simulate_crash_after(std::optional<InstallStep> step);

}  // namespace quillmoor::detail
