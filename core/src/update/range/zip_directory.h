#pragma once
// The parts of a ZIP archive the range path reads from afar: the end record
// (ZIP64 and an archive comment included), the central directory, and one
// entry's local header. Everything works on byte spans fetched by range; a
// record that does not fit the archive is refused as a damaged archive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmoor/expected.h"
#include "update/entry_rules.h"

namespace quillmoor::remote_zip {

inline constexpr std::uint32_t kLocalHeaderSize = 30;
// The end record with the longest comment, and the ZIP64 locator before it.
inline constexpr std::uint64_t kLongestEndRecord = 22 + 65535 + 20;

struct CentralEntry {
  std::string name;         // as the unpack reads it (see entry_names.h)
  std::string stored_name;  // the name's bytes in the archive, which the local header repeats
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;
  entries::EntryAttributes attributes;

  bool encrypted() const { return (flags & 1u) != 0; }
};

struct Directory {
  std::uint64_t offset = 0;  // of the central directory
  std::uint64_t size = 0;
  std::uint64_t entry_count = 0;
};

// What the archive's last bytes say. A ZIP64 archive names where its ZIP64
// end record lies, which may be before the bytes at hand.
struct EndRecord {
  std::optional<Directory> directory;       // known: a classic archive, or the ZIP64 record was at hand
  std::optional<std::uint64_t> zip64_record_offset;  // to be read first
};

// Finds the end record in `tail`, the archive's bytes from `tail_offset` to its
// end at `archive_size`. The error says what is wrong.
Expected<EndRecord, std::string> read_end_record(std::span<const std::byte> tail, std::uint64_t tail_offset,
                                                 std::uint64_t archive_size);

// Reads the ZIP64 end record that starts `bytes`.
Expected<Directory, std::string> read_zip64_end_record(std::span<const std::byte> bytes, std::uint64_t archive_size);

// The central directory's entries, in their order; `bytes` is the whole directory.
Expected<std::vector<CentralEntry>, std::string> read_central_directory(std::span<const std::byte> bytes,
                                                                        const Directory& directory);

// Where each entry's local record may reach: up to the next entry's local
// header, or the central directory. Refuses entries that overlap, start inside
// another, or reach outside the file. Indexed as `entries`.
Expected<std::vector<std::uint64_t>, std::string> entry_limits(const std::vector<CentralEntry>& entries,
                                                               const Directory& directory);

// The length of the local header at the start of `bytes` (at least 30 bytes
// are needed), its name and extra field included; checks the signature.
Expected<std::uint64_t, std::string> local_header_length(std::span<const std::byte> bytes);
// The name in a whole local header.
std::string local_header_name(std::span<const std::byte> header);

}  // namespace quillmoor::remote_zip
