/*
 * Returns paths fixed at compile time through macros, so moving the folders requires a rebuild.
 */
#include "paths.h"

namespace quillmoor::test {

std::filesystem::path source_dir() { return QUILLMOOR_SOURCE_DIR; }
std::filesystem::path test_data() { return QUILLMOOR_TEST_DATA; }
std::filesystem::path launcher_binary() { return QUILLMOOR_LAUNCHER_BINARY; }
std::filesystem::path binary_dir() { return QUILLMOOR_BINARY_DIR; }

}  // namespace quillmoor::test
