#pragma once
// The uninstaller's step in the launcher: it removes what the launcher put on
// the player's machine, and only when asked again what else is in the game's
// folder (saves the game wrote there, files of the player's own). Nothing is
// removed through a link: a link inside the game's folder (on Windows any
// reparse point, a junction too) is at most removed itself. A game folder that
// is itself a link is followed, as every update follows it, to the files the
// launcher installed there.

#include <filesystem>
#include <string>
#include <vector>

#include "quillmoor/expected.h"

namespace quillmoor {

enum class GameFilesRemoval {
  // The files the install manifest lists, the version record, the manifest,
  // and the launcher's own folders and records beside the build.
  Installed,
  // All of the game's folder.
  Everything,
};

// Removes the game's files from `build_folder` (BUILD_FOLDER) under the update
// lock. Gives what stays in the folder, below it and sorted (a folder's path
// ends with a separator); when nothing stays the folder is gone too. The error
// says why nothing was removed (another launcher updating, say).
Expected<std::vector<std::filesystem::path>, std::string> remove_game_files(const std::filesystem::path& build_folder,
                                                                            GameFilesRemoval what);

}  // namespace quillmoor
