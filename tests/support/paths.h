#pragma once
// Where the tests find the sources, the shared test data and the built launcher.

#include <filesystem>

namespace quillmoor::test {

std::filesystem::path source_dir();       // the repository
std::filesystem::path test_data();        // tests/data: third-party conformance data with its licences
std::filesystem::path launcher_binary();  // build/bin/quillmoor-launcher
std::filesystem::path binary_dir();       // the build folder

}  // namespace quillmoor::test
