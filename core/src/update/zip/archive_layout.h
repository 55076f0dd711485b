#pragma once
// The unpack's check of where the downloaded archive's entries lie, by the
// same records and the same rule as the range path (update/zip_records.h).

#include "quillmoor/anonymous_file.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::zip {

// ZipError "the central directory is larger than its limit of 128 MiB" when
// the end record names such a directory. For the moment before libzip opens
// the archive, which reads the whole directory into memory; any other fault
// is left to libzip's open and to check_archive_layout.
Expected<void, UpdateError> check_directory_size(const AnonymousFile& archive);

// ZipError (inconsistent archive) "damaged archive: ..." when the records
// cannot be read, or an entry's local header and data reach past the next
// entry or outside the file, e.g. "damaged archive: entries "a" and "b" overlap".
Expected<void, UpdateError> check_archive_layout(const AnonymousFile& archive);

}  // namespace quillmoor::zip
