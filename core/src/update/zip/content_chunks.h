#pragma once
// Content-defined chunks of a large file: boundaries found by a gear hash of
// the last 64 bytes, so an insertion moves only the boundaries next to it and
// the rest of the file cuts into the same chunks as before. The publisher cuts
// each large entry's deflate stream at these boundaries (a full flush each), and
// the launcher cuts installed files the same way to learn which chunks it holds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quillmoor::zip {

// Entries from this size on are published in chunks: smaller ones change whole
// at little cost, and their chunks would only grow the index.
inline constexpr std::uint64_t kChunkedEntryMinimum = 4ull << 20;

// No boundary closer than this to the last: each full flush costs the deflate
// its window, so tiny chunks would cost compression.
inline constexpr std::size_t kChunkMinimum = 32 * 1024;
// Beyond the minimum a boundary comes with chance 2^-15 per byte: 64 KiB on average.
inline constexpr unsigned kChunkMaskBits = 15;
// A boundary at the latest here, so that random-looking data still cuts and a
// chunk is a bounded piece of memory.
inline constexpr std::size_t kChunkMaximum = 256 * 1024;

// The length of the chunk at the start of `data`, which holds at least
// kChunkMaximum bytes, or the rest of the file.
std::size_t chunk_length(std::span<const std::byte> data);

// Cuts a stream fed in pieces of any size into chunks.
class ContentChunker {
 public:
  // Called with each chunk's offset in the stream and its bytes.
  using ChunkFound = std::function<void(std::uint64_t offset, std::span<const std::byte> chunk)>;
  explicit ContentChunker(ChunkFound found) : found_(std::move(found)) {}

  void feed(std::span<const std::byte> bytes);
  // The stream ended: the rest is the last chunk.
  void finish();

 private:
  void cut_while(std::size_t keep);

  ChunkFound found_;
  std::vector<std::byte> pending_;
  std::size_t start_ = 0;  // of the next chunk in pending_
  std::uint64_t offset_ = 0;
};

}  // namespace quillmoor::zip
