#pragma once
// The records of a ZIP archive that say where its entries lie: the end record
// (ZIP64 and an archive comment included), the central directory, and each
// entry's local header. Everything works on byte spans, whether they come from
// the downloaded file or by range from the server; both the unpack and the
// range path read archives through here, so both refuse the same archives.
//
// An entry's local header and data must end before the next entry's local
// header, or before the central directory for the last one. libzip hands out
// entries without looking at how they sit next to each other, so without this
// rule a bomb made of many directory records that all point at the same
// compressed data would unpack "successfully" many times over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "update/zip/entry_rules.h"

namespace quillmoor::zip {

// The signatures that open each record, as the reader and the publisher's writer know them.
inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kLocalHeaderSize = 30;
inline constexpr std::uint64_t kZip64EndRecordSize = 56;
// The end record with the longest comment, and the ZIP64 locator before it.
inline constexpr std::uint64_t kLongestEndRecord = 22 + 65535 + 20;
// The largest central directory read: a server or an archive cannot make the
// launcher hold more. A build of 800 000 files with long names fits.
inline constexpr std::uint64_t kLargestCentralDirectory = 128ull << 20;
// The most entries a central directory may list. Each costs the launcher
// some hundred bytes while it is read (its record, libzip's view of it, the
// plan), so the count is bounded as well as the bytes: short names would
// otherwise fit nearly three million entries into the directory's limit. A
// game build of a million files is far beyond any the launcher serves.
inline constexpr std::uint64_t kMostCentralEntries = 1'000'000;
// A central directory record's fixed part and its three variable fields at their longest.
inline constexpr std::size_t kLongestCentralRecord = 46 + 3 * 65535;

// ZipError (inconsistent archive) "damaged archive: <what>".
UpdateError damaged_archive(std::string_view what);

struct CentralEntry {
  std::string stored_name;  // the name's bytes in the archive, which the local header repeats
  // As the unpack reads it: left empty here, so that a large directory's names
  // are not held twice; the range path sets it (update/range/entry_names.h).
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;
  zip::EntryAttributes attributes;

  bool encrypted() const { return (flags & 1u) != 0; }
};

struct Directory {
  std::uint64_t offset = 0;  // of the central directory
  std::uint64_t size = 0;
  std::uint64_t entry_count = 0;
};
// ZipError "the central directory is larger than its limit of 128 MiB" for a
// directory over kLargestCentralDirectory, and "the central directory lists
// more entries than its limit of 1000000" for one over kMostCentralEntries:
// checked before it is read.
Expected<void, UpdateError> check_directory_size(const Directory& directory);

// What the archive's last bytes say. A ZIP64 archive names where its ZIP64
// end record lies, which may be before the bytes at hand.
struct EndRecord {
  std::optional<Directory> directory;                // known: a classic archive, or the ZIP64 record was at hand
  std::optional<std::uint64_t> zip64_record_offset;  // to be read first
};

// Finds the end record in `tail`, the archive's bytes from `tail_offset` to its
// end at `archive_size`: the last one whose comment reaches the end, else (bytes
// trailing the comment, which libzip accepts too) the last one whose comment fits.
Expected<EndRecord, UpdateError> read_end_record(std::span<const std::byte> tail, std::uint64_t tail_offset,
                                                 std::uint64_t archive_size);

// Reads the ZIP64 end record that starts `bytes`.
Expected<Directory, UpdateError> read_zip64_end_record(std::span<const std::byte> bytes, std::uint64_t archive_size);

// Reads a central directory that arrives in pieces, record by record, so that
// a large one need not be held whole.
class CentralDirectoryReader {
 public:
  explicit CentralDirectoryReader(const Directory& directory) : directory_(directory) {}

  // Reads the whole records at the front of `bytes` and returns how many bytes
  // they take; a record cut short at the end is left for the next call, which
  // starts with it. `last`: the directory ends with `bytes`.
  Expected<std::size_t, UpdateError> read(std::span<const std::byte> bytes, bool last);
  // The entries in directory order, once all the directory was read.
  Expected<std::vector<CentralEntry>, UpdateError> finish() &&;

 private:
  Directory directory_;
  std::vector<CentralEntry> entries_;
};

// The central directory's entries, in their order; `bytes` is the whole directory.
Expected<std::vector<CentralEntry>, UpdateError> read_central_directory(std::span<const std::byte> bytes,
                                                                        const Directory& directory);

// Where an entry's local record must end: at the next entry's local header, or at the central directory.
struct EntryLimit {
  std::uint64_t offset = 0;
  std::optional<std::size_t> next;  // the index of the entry whose local header lies there
};

// Each entry's limit, indexed as `entries`. Refuses entries whose local
// header (with the central directory's name length) and data do not end by
// their limit: they overlap another, or reach outside the file.
Expected<std::vector<EntryLimit>, UpdateError> entry_limits(const std::vector<CentralEntry>& entries,
                                                            const Directory& directory);

// The length of the local header of `entry` at the start of `bytes` (at least
// kLocalHeaderSize bytes are needed), its name and extra field included; checks the signature.
Expected<std::uint64_t, UpdateError> local_header_length(std::span<const std::byte> bytes, const CentralEntry& entry);

// The same rule as entry_limits once the local header's real length is known
// (its name and extra field may be longer than the central directory's).
// `next_entry`: the name of the entry at `limit`, if any.
Expected<void, UpdateError> check_local_record(const CentralEntry& entry, std::uint64_t header_length,
                                               std::uint64_t limit, std::optional<std::string_view> next_entry);

}  // namespace quillmoor::zip
