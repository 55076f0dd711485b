#pragma once
// Files read and written whole, and made-up contents for them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmoor::test {

// The file's bytes; empty when it cannot be read (a file not written yet).
std::string read_file(const std::filesystem::path& path);

// Writes `content` as the whole file, creating its parent folders first.
void write_file(const std::filesystem::path& path, std::string_view content);

// Bytes that no compressor shrinks, the same for the same seed: a compressed
// answer cannot pass for them, and moving them takes real time.
std::string noise(std::size_t size, unsigned seed);

// 0, 1, ... 250, 0, 1, ...: a body in which a byte out of place shows.
std::string pattern_bytes(std::size_t size);

}  // namespace quillmoor::test
