#pragma once
// Where each entry's bytes lie in the archive, from the central directory and
// the local headers. libzip hands out entries without looking at how they sit
// next to each other, so a bomb made of many directory records that all point
// at the same compressed data would unpack "successfully" many times over.

#include <cstdint>
#include <string>
#include <vector>

#include "quillmoor/anonymous_file.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::entries {

// One entry's local header and compressed data: [start, end).
struct EntryRange {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The entries' ranges in central-directory order. ZipError (inconsistent
// archive) when the records cannot be read or point outside the file.
Expected<std::vector<EntryRange>, UpdateError> entry_ranges(const AnonymousFile& archive);

// ZipError "damaged archive: entries "a" and "b" overlap" when two ranges share a byte.
Expected<void, UpdateError> check_no_overlap(std::vector<EntryRange> ranges);

}  // namespace quillmoor::entries
