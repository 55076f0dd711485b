#pragma once
// The process-wide install locations. Each is computed once, at first use, from
// the per-user local data folder (DATA_FOLDER = <local data>/tarnwick/QLR/data)
// or, for TEMP_FOLDER, a new ".tmpXXXXXX" folder in the system's temporary folder.
// Safe to call from any thread; a failed computation is tried again at the next call.

#include <filesystem>
#include <functional>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::locations {

using PathResult = Expected<std::filesystem::path, std::error_code>;

PathResult VERSION_FILE();
PathResult GAME_EXECUTABLE();
PathResult GAME_WORKING_DIR();
PathResult BUILD_FOLDER();
PathResult TEMP_FOLDER();
// The launcher's log files, beside DATA_FOLDER: <local data>/tarnwick/QLR/logs.
PathResult LOG_FOLDER();
// TEMP_FOLDER, where the call that creates the folder shows `before_create`
// each name it tries before making that folder: a record of the name can
// precede the folder, and a process killed in between leaves none unrecorded.
PathResult TEMP_FOLDER(const std::function<void(const std::filesystem::path&)>& before_create);

}  // namespace quillmoor::locations
