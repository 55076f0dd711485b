#pragma once
// The launcher's own release version (QUILLMOOR_LAUNCHER_VERSION at configure
// time, the project's version unless the studio sets one): what --version
// prints, and what the launcher's own update compares with the published one.

#include <string_view>

namespace quillmoor {

std::string_view launcher_release_version();

}  // namespace quillmoor
