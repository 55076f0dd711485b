#pragma once
// The last stage: the game, started in its folder.

#include <filesystem>
#include <system_error>

namespace quillmoor {

// Starts the game in its folder, with no arguments, without waiting for it.
std::error_code launch_game(const std::filesystem::path& executable, const std::filesystem::path& working_dir);

}  // namespace quillmoor
