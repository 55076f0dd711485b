#pragma once
// Sums of byte counts that an archive or a server declares. Such a sum can
// pass 2^64 (a ZIP64 entry may declare any size); wrapped, it would read as
// a small number and let a disk-space check or a budget pass. Saturated, it
// stays at the largest value and every check refuses it.

#include <cstdint>
#include <limits>

namespace quillmoor::zip {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return b > kMost - a ? kMost : a + b;
}

}  // namespace quillmoor::zip
