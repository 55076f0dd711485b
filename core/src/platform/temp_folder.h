#pragma once
// Creation of a new, private ".tmpXXXXXX" folder (one implementation per platform).

#include <filesystem>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::platform {

// A new folder named ".tmp" + 6 random characters inside `parent`, created exclusively.
Expected<std::filesystem::path, std::error_code> create_temp_folder_in(const std::filesystem::path& parent);

}  // namespace quillmoor::platform
