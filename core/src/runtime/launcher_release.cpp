// Nothing else may go into this file: a program that compiles it with its own
// QUILLMOOR_LAUNCHER_VERSION replaces the library's copy whole.
#include "quillmoor/launcher_release.h"

namespace quillmoor {

std::string_view launcher_release_version() { return QUILLMOOR_LAUNCHER_VERSION; }

}  // namespace quillmoor
