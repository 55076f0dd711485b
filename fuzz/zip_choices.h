#pragma once
// Turns a fuzzer's bytes into the entries of an archive: names from a pool of
// the ones that trouble an unpack (duplicates and case variants, "..",
// absolute paths, reserved device names, trailing dots and spaces,
// backslashes, the launcher's own record) or from the input itself, with
// methods, modes, folders, data descriptors and ZIP64 records, local headers
// that differ from the directory, bytes between entries, a directory in
// another order than the file.

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "zip_writer.h"

namespace quillmoor::fuzz {

struct ArchiveChoice {
  std::vector<ZipWriterEntry> entries;
  ZipLayout layout;
};

ArchiveChoice choose_archive(FuzzedDataProvider& input);

}  // namespace quillmoor::fuzz
