#pragma once
// The check every start makes of an installed build, cheap enough to run while
// the version request is under way: each file the install manifest lists is
// still a regular file of its recorded size and modification time. A file the
// manifest does not list is none of its business.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/expected.h"

namespace quillmoor::install {

// The path below the build folder that a record's "/" path names; nothing for
// one that leaves the build (absolute, or with a ".." part), which no install
// can have written.
std::optional<std::filesystem::path> path_inside_build(std::string_view recorded);

// The "/" paths of the listed files that are missing or differ, sorted; the error says why the manifest cannot be read
// (missing, truncated, damaged), in which case nothing was checked.
Expected<std::vector<std::string>, std::string> files_not_as_installed(const std::filesystem::path& build_folder);

}  // namespace quillmoor::install
