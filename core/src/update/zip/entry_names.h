#pragma once
// Entry names as the unpack reads them. What a name's bytes mean is libzip's
// call (UTF-8 when flagged or when they are valid UTF-8, the Info-ZIP Unicode
// path field where it matches, code page 437 otherwise); the range path asks
// libzip the same question over the bytes it fetched, so that both paths
// install, check and record an entry under one name.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::zip {

// Bytes of the archive at hand, from `offset`.
struct KnownBytes {
  std::uint64_t offset = 0;
  std::span<const std::byte> bytes;
};

// The entries' names in central-directory order, read by libzip from `known`,
// which must hold the end record (and the ZIP64 ones) and the central
// directory. The archive's other bytes read as zeros: listing the entries
// does not look at them. The error is libzip's, as the unpack reports it.
Expected<std::vector<std::string>, ZipError> entry_names(std::uint64_t archive_size, std::span<const KnownBytes> known);

}  // namespace quillmoor::zip
