#pragma once
// The steps of install_build, and the install itself with a point where it
// stops the way a crash would (no rollback, whatever is on disk stays), which
// the tests of the repair use. install_build never stops that way.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::install {

enum class InstallStep {
  Staged,              // the unpacked tree sits next to the build folder
  OldBuildMovedAside,  // the installed build carries its previous-build name
  NewBuildMovedIn,     // the new tree, with its version file, is the build folder
  VersionWritten,      // the previous build is still next to it
};

Expected<void, UpdateError> install_build_stopping_after(std::filesystem::path temp_folder,
                                                         const std::filesystem::path& build_folder,
                                                         const std::filesystem::path& version_file,
                                                         std::string_view current_version,
                                                         std::optional<InstallStep> crash_after);

}  // namespace quillmoor::install
