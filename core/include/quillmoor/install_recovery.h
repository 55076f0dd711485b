#pragma once
// Repairs what an interrupted install left next to the build folder.

#include <filesystem>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor {

// When the build folder is missing but the previous build was moved aside, puts
// it back; then removes leftover staging and previous-build folders. Meant for
// the start of a run, before the installed version is read.
Expected<void, UpdateError> recover_interrupted_install(const std::filesystem::path& build_folder);

}  // namespace quillmoor
