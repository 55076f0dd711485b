#pragma once
// Byte counts as a player reads them in a message.

#include <cstdint>
#include <string>

namespace quillmoor::text {

enum class SizeStyle {
  // "512 bytes", "64 KiB", "300 MiB", "1.2 GiB": binary units, rounded down,
  // with one decimal below 10 where it is not zero. For messages and limits.
  Brief,
  // "17 bytes", "4.1 KiB", "992.0 MiB", "1.5 GiB": always one decimal, rounded,
  // in units up to GiB, so that the figures of a log line read alike.
  OneDecimal,
};

std::string size_text(std::uint64_t bytes, SizeStyle style = SizeStyle::Brief);

}  // namespace quillmoor::text
