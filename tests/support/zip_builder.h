#pragma once
// Builds ZIP archives in memory with libzip, for tests that need entry names,
// kinds and modes no sample file has.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmoor/anonymous_file.h"

namespace quillmoor::test {

struct ZipEntryInput {
  std::string name;
  std::string data;
  // The full unix st_mode recorded for the entry (type bits included); libzip's default when unset.
  std::optional<std::uint32_t> unix_mode;
};

std::string make_zip(const std::vector<ZipEntryInput>& entries);

// An anonymous archive file holding `bytes`.
AnonymousFile archive_file_with(const std::string& bytes);

}  // namespace quillmoor::test
