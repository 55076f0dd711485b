#pragma once
// The one filter every archive passes before anything of it is written,
// whichever way its bytes arrive: names that would leave the build are
// skipped; names this system cannot create, names the launcher keeps for
// itself, and two entries that would land on one path (or a file that another
// entry treats as a folder) refuse the archive. Both sources apply it to the
// same names (libzip's reading of the central directory), so an archive
// installs the same tree, or fails with the same error, either way.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "update/zip/entry_rules.h"
#include "update/zip/unpack_check.h"

namespace quillmoor::zip {

struct EntryFacts {
  std::string_view name;  // as libzip reads it
  EntryAttributes attributes;
};

struct AcceptedEntry {
  std::size_t index = 0;           // in the archive's order
  std::filesystem::path relative;  // below the build's root
  EntryShape shape;
};

// The entries to install, in the archive's order; skipped names are left out
// (with a warning in the log). `check`, a signed build's, decides each entry's
// shape from what the central directory says of it.
Expected<std::vector<AcceptedEntry>, UpdateError> filter_entries(std::span<const EntryFacts> entries,
                                                                 const UnpackCheck* check = nullptr);

}  // namespace quillmoor::zip
