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

class SwapFiles;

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
// The same with the moves and deletes that wait for files other programs hold.
Expected<void, UpdateError> install_build_stopping_after(std::filesystem::path temp_folder,
                                                         const std::filesystem::path& build_folder,
                                                         const std::filesystem::path& version_file,
                                                         std::string_view current_version,
                                                         std::optional<InstallStep> crash_after, SwapFiles& files);
// recover_interrupted_install with those moves and deletes.
Expected<void, UpdateError> recover_interrupted_install(const std::filesystem::path& build_folder, SwapFiles& files);

}  // namespace quillmoor::install
