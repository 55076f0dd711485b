#include "text/size_text.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace quillmoor::text {

namespace {

constexpr std::array<std::string_view, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};

struct Unit {
  std::string_view name;
  std::uint64_t scale;
};

// The largest unit, up to kUnits[largest], of which `bytes` holds at least one.
Unit unit_for(std::uint64_t bytes, std::size_t largest) {
  std::size_t unit = 0;
  std::uint64_t scale = 1024;
  while (bytes / scale >= 1024 && unit < largest) {
    scale *= 1024;
    ++unit;
  }
  return {kUnits[unit], scale};
}

std::string brief(std::uint64_t bytes) {
  const Unit unit = unit_for(bytes, kUnits.size() - 1);
  // Tenths of the unit, in integers so that rounding never says more than there is.
  const std::uint64_t whole = bytes / unit.scale;
  const std::uint64_t tenths = (bytes % unit.scale) * 10 / unit.scale;
  if (whole < 10 && tenths != 0) return fmt::format("{}.{} {}", whole, tenths, unit.name);
  return fmt::format("{} {}", whole, unit.name);
}

std::string one_decimal(std::uint64_t bytes) {
  constexpr std::size_t kGiB = 2;
  const Unit unit = unit_for(bytes, kGiB);
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit.scale), unit.name);
}

}  // namespace

std::string size_text(std::uint64_t bytes, SizeStyle style) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  return style == SizeStyle::Brief ? brief(bytes) : one_decimal(bytes);
}

}  // namespace quillmoor::text
