#include "update/zip/content_chunks.h"

#include <array>

namespace quillmoor::zip {

namespace {

// A fixed table of 64-bit values (splitmix64 from a fixed seed): the publisher
// and every launcher must cut alike, so the table is part of the format.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x51a11b00c0ffee00ull;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
    value = mixed ^ (mixed >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear_table();

// The top bits: after 64 shifts they depend on all of the last 64 bytes.
constexpr std::uint64_t kBoundaryMask = ~std::uint64_t{0} << (64 - kChunkMaskBits);

}  // namespace

std::size_t chunk_length(std::span<const std::byte> data) {
  const std::size_t end = std::min(data.size(), kChunkMaximum);
  if (end <= kChunkMinimum) return end;
  std::uint64_t hash = 0;
  // The hash sees the 64 bytes before the minimum, so a boundary depends on content alone.
  for (std::size_t at = kChunkMinimum - 64; at < end; ++at) {
    hash = (hash << 1) + kGear[static_cast<std::uint8_t>(data[at])];
    if (at >= kChunkMinimum && (hash & kBoundaryMask) == 0) return at + 1;
  }
  return end;
}

void ContentChunker::feed(std::span<const std::byte> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  cut_while(kChunkMaximum);
  // Drop what was cut once it is most of the buffer, so it is moved rarely.
  if (start_ > 0 && start_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void ContentChunker::finish() {
  cut_while(1);
  pending_.clear();
  start_ = 0;
}

void ContentChunker::cut_while(std::size_t keep) {
  while (pending_.size() - start_ >= keep) {
    const std::span<const std::byte> rest(pending_.data() + start_, pending_.size() - start_);
    const std::size_t length = chunk_length(rest);
    found_(offset_, rest.first(length));
    start_ += length;
    offset_ += length;
  }
}

}  // namespace quillmoor::zip
