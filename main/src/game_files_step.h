#pragma once
// The uninstaller's step (--remove-game-files): no window, no network.

#include "quillmoor/settings.h"

namespace quillmoor::shell {

// Exit status of the step, which the uninstaller reads.
enum GameFilesStepStatus : int {
  kGameFilesGone = 0,
  kGameFilesStepFailed = 1,  // the report holds the reason
  kOtherFilesStay = 3,       // the report lists them
};

// Removes what the settings ask for and writes the report they name.
int run_game_files_step(const Settings& settings);

}  // namespace quillmoor::shell
