#pragma once
// The install stage: the staged tree takes the build folder's place.

#include <filesystem>
#include <string_view>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor {

// Replaces the build folder with the unpacked tree and records the version. The
// build folder's siblings must be in order (see recover_interrupted_install),
// as the pipeline makes sure before it reads the installed version.
Expected<void, UpdateError> install_build(std::filesystem::path temp_folder, const std::filesystem::path& build_folder,
                                          const std::filesystem::path& version_file, std::string_view current_version);

}  // namespace quillmoor
