#pragma once
// Creation of a new, private ".tmpXXXXXX" folder (one implementation per platform).

#include <filesystem>
#include <functional>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::platform {

// Sees each name tried, before its folder is made.
using BeforeTempFolder = std::function<void(const std::filesystem::path&)>;

// A new folder named ".tmp" + 6 random characters inside `parent`, created
// exclusively. `before_create` lets a caller record a name before the folder
// exists, so that a process killed in between leaves no folder unrecorded.
Expected<std::filesystem::path, std::error_code> create_temp_folder_in(const std::filesystem::path& parent,
                                                                       const BeforeTempFolder& before_create = {});

}  // namespace quillmoor::platform
