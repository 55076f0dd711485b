#pragma once
// Byte counts as a player reads them in a message.

#include <cstdint>
#include <string>

namespace quillmoor::text {

// "512 bytes", "64 KiB", "300 MiB", "1.2 GiB": binary units, rounded down, with
// one decimal below 10 where it is not zero.
std::string size_text(std::uint64_t bytes);

}  // namespace quillmoor::text
