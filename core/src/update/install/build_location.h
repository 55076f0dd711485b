#pragma once
// Where the build really is. A player may have moved the game to another disk
// and left a link (on Windows a junction) in its place: the install stages,
// swaps and removes beside the folder the link leads to, so that the swap
// stays a rename on one volume and no old copy is left behind there.

#include <filesystem>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::install {

struct BuildLocation {
  std::filesystem::path build_folder;
  std::filesystem::path version_file;  // follows the build folder when it lies inside it
};

// Every link on the way to `build_folder` resolved; IoError when it cannot be
// (a link to a disk that is not there).
Expected<BuildLocation, UpdateError> real_build_location(const std::filesystem::path& build_folder,
                                                         const std::filesystem::path& version_file);

}  // namespace quillmoor::install
