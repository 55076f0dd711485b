#include "generated_build.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quillmoor::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLargeFile = 16ull << 20;

void write_compressible(std::ofstream& out, std::uint64_t size, std::mt19937_64& random) {
  while (size > 0) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 16));
    const std::string chunk = build_like_text(count, random);
    out.write(chunk.data(), static_cast<std::streamsize>(count));
    size -= count;
  }
}

void write_random(std::ofstream& out, std::uint64_t size, std::mt19937_64& random) {
  // 8192 words of 8 bytes make 64 KiB: a size of 100,000 is written as 65,536 and then 34,464
  // bytes.
  std::vector<std::uint64_t> chunk(1 << 13);
  while (size > 0) {
    for (auto& word : chunk) word = random();
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size() * 8));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(count));
    size -= count;
  }
}

void write_pack(const fs::path& path, int index, std::uint64_t length, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (index % 2 == 0)
    write_compressible(out, length, random);
  else
    write_random(out, length, random);
}

}  // namespace

std::string build_like_text(std::size_t size, std::mt19937_64& random) {
  static const char* const kWords[] = {"quill ",
                                       "moor ",
                                       "heather ",
                                       "lantern ",
                                       "stone ",
                                       "raven ",
                                       "mist ",
                                       "path\n",
                                       "{\"x\": 1, \"y\": 2}\n",
                                       "texture_0042.dds "};
  std::string text;
  text.reserve(size + 32);
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

fs::path pack_path(int index) { return fs::path("data") / ("pack_" + std::to_string(index) + ".bin"); }

void generate_build(const fs::path& root, const BuildShape& shape) {
  fs::create_directories(root / "data");
  fs::create_directories(root / "small");
  std::mt19937_64 random(42);
  {
    // These 17 bytes are not counted in `written`, so the tree is slightly larger than shape.size.
    std::ofstream game(root / "Quillmoor.exe");
    game << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(root / "Quillmoor.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  std::uint64_t written = 0;
  for (int small = 0; small < shape.small_files && written < shape.size / 16; ++small) {
    std::ofstream out(root / "small" / ("config_" + std::to_string(small) + ".json"), std::ios::binary);
    // From 512 to 8703 bytes.
    const std::uint64_t length = 512 + random() % 8192;
    write_compressible(out, length, random);
    written += length;
  }
  for (int index = 0; written < shape.size; ++index) {
    // The loop condition keeps this subtraction from wrapping. With 40 MiB left, the packs are 16,
    // 16 and 8 MiB.
    const std::uint64_t length = std::min(kLargeFile, shape.size - written);
    write_pack(root / pack_path(index), index, length, random);
    written += length;
  }
}

void change_pack(const fs::path& root, int index, std::uint64_t seed) {
  const fs::path path = root / pack_path(index);
  // Read before write_pack truncates the file; throws if the pack does not exist.
  const std::uint64_t length = fs::file_size(path);
  std::mt19937_64 random(seed);
  write_pack(path, index, length, random);
}

}  // namespace quillmoor::bench
