#include "text/size_text.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace quillmoor::text {

std::string size_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  // Tenths of the unit, in integers so that rounding never says more than there is.
  std::size_t unit = 0;
  std::uint64_t scale = 1024;
  while (bytes / scale >= 1024 && unit + 1 < kUnits.size()) {
    scale *= 1024;
    ++unit;
  }
  const std::uint64_t whole = bytes / scale;
  const std::uint64_t tenths = (bytes % scale) * 10 / scale;
  if (whole < 10 && tenths != 0) return fmt::format("{}.{} {}", whole, tenths, kUnits[unit]);
  return fmt::format("{} {}", whole, kUnits[unit]);
}

}  // namespace quillmoor::text
