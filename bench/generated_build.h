#pragma once
// A large generated game build for the update benchmarks: half text-like
// (compressible) and half random data by size, in packs of up to 16 MiB plus
// small config files, with the game's executable at the top.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace quillmoor::bench {

struct BuildShape {
  std::uint64_t size = 1ull << 30;
  // At most this many small text files (512 B to 8.5 KiB), together at most
  // a sixteenth of the size; the packs make up the rest.
  int small_files = 500;
};

// Writes the build into `root` (made if missing); the same shape always gives
// the same bytes. Packs "data/pack_<n>.bin" alternate: even n text-like, odd n random.
void generate_build(const std::filesystem::path& root, const BuildShape& shape);

// Gives pack `index` of a generated build new content of its kind and size,
// drawn from `seed`: what a patch that touches that pack publishes.
void change_pack(const std::filesystem::path& root, int index, std::uint64_t seed);

// `size` bytes of text like a game's data files (words, JSON, asset names):
// compressible as such files are.
std::string build_like_text(std::size_t size, std::mt19937_64& random);

// The path of pack `index` inside a build.
std::filesystem::path pack_path(int index);

}  // namespace quillmoor::bench
