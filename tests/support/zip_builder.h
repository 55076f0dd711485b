#pragma once
// Builds ZIP archives in memory with libzip, for tests that need entry names,
// kinds, modes and compression methods no sample file has, and damages them
// in the ways a broken download or a careless tool would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/anonymous_file.h"

namespace quillmoor::test {

struct ZipEntryInput {
  std::string name;
  std::string data;
  // The full unix st_mode recorded for the entry (type bits included); libzip's default when unset.
  std::optional<std::uint32_t> unix_mode;
  // A libzip compression method (ZIP_CM_*); libzip's default (deflate) when unset.
  std::optional<std::int32_t> method;
};

std::string make_zip(const std::vector<ZipEntryInput>& entries);

// An anonymous archive file holding `bytes`.
AnonymousFile archive_file_with(const std::string& bytes);

// What the headers of one entry of an archive made by make_zip say, and where
// its stored bytes lie. Archives without ZIP64 records only.
struct StoredEntry {
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::size_t data_offset = 0;  // of the stored bytes, past the local header
};

StoredEntry find_stored_entry(const std::string& archive, std::string_view name);

// The entry's stored bytes (compressed, when it is compressed).
std::string stored_bytes(const std::string& archive, std::string_view name);

enum class HeaderField { Crc32, CompressedSize, Size };

// Rewrites one field of the named entry in its local header and in its central
// directory record alike, so that no consistency check between the two tells.
void set_header_field(std::string& archive, std::string_view name, HeaderField field, std::uint32_t value);

}  // namespace quillmoor::test
