#pragma once
// Turns a fuzzer's bytes into the entries of an archive: names from a pool of
// the ones that trouble an unpack (duplicates and case variants, "..",
// absolute paths, reserved device names, trailing dots and spaces,
// backslashes, the launcher's own record) or from the input itself, with
// methods, modes, folders, data descriptors and ZIP64 records, local headers
// that differ from the directory, bytes between entries, a directory in
// another order than the file; a keep file of patterns for the player's files.

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "zip_writer.h"

namespace quillmoor::fuzz {

struct ArchiveChoice {
  std::vector<ZipWriterEntry> entries;
  ZipLayout layout;
  // Installed over a build that holds the player's files, rather than from nothing.
  bool over_players_build = false;
};

ArchiveChoice choose_archive(FuzzedDataProvider& input);

}  // namespace quillmoor::fuzz
