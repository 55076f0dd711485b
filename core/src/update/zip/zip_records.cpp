#include "update/zip/zip_records.h"

#include <zip.h>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "text/size_text.h"

namespace quillmoor::zip {

namespace {

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kCentralSize = 46;

// Little-endian fields at fixed offsets of a record known to be long enough.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8); }
  std::uint32_t u32(std::size_t at) const { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
  std::uint64_t u64(std::size_t at) const { return u32(at) | static_cast<std::uint64_t>(u32(at + 4)) << 32; }

 private:
  unsigned byte(std::size_t at) const { return std::to_integer<unsigned>(bytes_[at]); }
  std::span<const std::byte> bytes_;
};

bool reaches_past(std::uint64_t offset, std::uint64_t length, std::uint64_t end) {
  return offset > end || length > end - offset;
}

// The ZIP64 extra field replaces the classic fields that are all ones, in this order.
bool apply_zip64_extra(std::span<const std::byte> extra, CentralEntry& entry, bool size_max, bool compressed_max,
                       bool offset_max) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const Reader field(extra.subspan(at));
    const std::uint16_t id = field.u16(0);
    const std::uint16_t length = field.u16(2);
    if (at + 4 + length > extra.size()) return false;
    if (id == kZip64ExtraId) {
      const Reader values(extra.subspan(at + 4, length));
      std::size_t next = 0;
      const auto take = [&](std::uint64_t& value) {
        if (next + 8 > length) return false;
        value = values.u64(next);
        next += 8;
        return true;
      };
      return (!size_max || take(entry.size)) && (!compressed_max || take(entry.compressed_size)) &&
             (!offset_max || take(entry.local_header_offset));
    }
    at += 4 + length;
  }
  return !size_max && !compressed_max && !offset_max;
}

UpdateError directory_over_limit(std::string_view what) {
  return UpdateError::zip(ZipError{ZIP_ER_INCONS, 0, fmt::format("the central directory {}", what)});
}

UpdateError another_number_of_entries() {
  return damaged_archive("the central directory holds another number of entries than the end record says");
}

UpdateError runs_past_its_limit(const CentralEntry& entry, std::optional<std::string_view> next_entry) {
  if (next_entry)
    return damaged_archive(fmt::format("entries \"{}\" and \"{}\" overlap", entry.stored_name, *next_entry));
  return damaged_archive(fmt::format("entry \"{}\" does not end before the central directory", entry.stored_name));
}

// A directory that ends by `end`.
Expected<Directory, UpdateError> checked_directory(const Directory& directory, std::uint64_t end) {
  if (reaches_past(directory.offset, directory.size, end))
    return unexpected(damaged_archive("the central directory lies outside the file"));
  return directory;
}

// The end record at `at` in `tail`, with the ZIP64 end record it points at.
Expected<EndRecord, UpdateError> end_record_at(std::span<const std::byte> tail, std::size_t at,
                                               std::uint64_t tail_offset, std::uint64_t archive_size) {
  const Reader end(tail.subspan(at));
  EndRecord record;
  const std::uint64_t record_offset = tail_offset + at;
  if (at >= kLocatorSize && Reader(tail.subspan(at - kLocatorSize)).u32(0) == kZip64LocatorSignature) {
    const std::uint64_t zip64_offset = Reader(tail.subspan(at - kLocatorSize)).u64(8);
    if (zip64_offset >= record_offset - kLocatorSize)
      return unexpected(damaged_archive("the ZIP64 end record is misplaced"));
    if (zip64_offset >= tail_offset) {
      auto directory = read_zip64_end_record(tail.subspan(zip64_offset - tail_offset), archive_size);
      if (!directory) return unexpected(std::move(directory).error());
      record.directory = *directory;
    } else {
      record.zip64_record_offset = zip64_offset;
    }
    return record;
  }
  auto directory = checked_directory({end.u32(16), end.u32(12), end.u16(10)}, record_offset);
  if (!directory) return unexpected(std::move(directory).error());
  record.directory = *directory;
  return record;
}

// The central directory record at the front of `bytes`, whole.
Expected<CentralEntry, UpdateError> central_entry(std::span<const std::byte> bytes) {
  const Reader record(bytes);
  const std::size_t name_length = record.u16(28);
  CentralEntry entry;
  entry.attributes.made_by_system = static_cast<std::uint8_t>(record.u16(4) >> 8);
  entry.flags = record.u16(8);
  entry.method = record.u16(10);
  entry.crc32 = record.u32(16);
  entry.compressed_size = record.u32(20);
  entry.size = record.u32(24);
  entry.attributes.external_attributes = record.u32(38);
  entry.local_header_offset = record.u32(42);
  const auto name = bytes.subspan(kCentralSize, name_length);
  entry.stored_name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  const bool size_max = entry.size == 0xFFFFFFFFu;
  const bool compressed_max = entry.compressed_size == 0xFFFFFFFFu;
  const bool offset_max = entry.local_header_offset == 0xFFFFFFFFu;
  if (!apply_zip64_extra(bytes.subspan(kCentralSize + name_length, record.u16(30)), entry, size_max, compressed_max,
                         offset_max))
    return unexpected(damaged_archive(fmt::format("the ZIP64 sizes of \"{}\" are missing", entry.stored_name)));
  return entry;
}

}  // namespace

Expected<void, UpdateError> check_directory_size(const Directory& directory) {
  if (directory.size > kLargestCentralDirectory)
    return unexpected(
        directory_over_limit(fmt::format("is larger than its limit of {}", text::size_text(kLargestCentralDirectory))));
  if (directory.entry_count > kMostCentralEntries)
    return unexpected(
        directory_over_limit(fmt::format("lists more entries than its limit of {}", kMostCentralEntries)));
  return {};
}

UpdateError damaged_archive(std::string_view what) {
  return UpdateError::zip(ZipError{ZIP_ER_INCONS, 0, fmt::format("damaged archive: {}", what)});
}

Expected<EndRecord, UpdateError> read_end_record(std::span<const std::byte> tail, std::uint64_t tail_offset,
                                                 std::uint64_t archive_size) {
  if (tail.size() < kEndSize) return unexpected(damaged_archive("too short to be a ZIP archive"));
  // From the back: the first signature whose comment reaches exactly the end,
  // else the first whose comment ends before it.
  std::optional<std::size_t> with_bytes_after;
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    const Reader end(tail.subspan(at));
    if (end.u32(0) != kEndSignature) continue;
    const std::size_t record_end = at + kEndSize + end.u16(20);
    if (record_end == tail.size()) return end_record_at(tail, at, tail_offset, archive_size);
    if (record_end < tail.size() && !with_bytes_after) with_bytes_after = at;
  }
  if (with_bytes_after) return end_record_at(tail, *with_bytes_after, tail_offset, archive_size);
  return unexpected(damaged_archive("no end of central directory record"));
}

Expected<Directory, UpdateError> read_zip64_end_record(std::span<const std::byte> bytes, std::uint64_t archive_size) {
  if (bytes.size() < kZip64EndRecordSize || Reader(bytes).u32(0) != kZip64EndSignature)
    return unexpected(damaged_archive("the ZIP64 end record is missing"));
  const Reader record(bytes);
  return checked_directory({record.u64(48), record.u64(40), record.u64(32)}, archive_size);
}

Expected<std::size_t, UpdateError> CentralDirectoryReader::read(std::span<const std::byte> bytes, bool last) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < kCentralSize) break;
    if (Reader(bytes.subspan(at)).u32(0) != kCentralSignature)
      return unexpected(damaged_archive("a central directory record is misplaced"));
    const Reader record(bytes.subspan(at));
    const std::size_t length = kCentralSize + record.u16(28) + record.u16(30) + record.u16(32);
    if (length > left) break;
    // More records than the end record counts are refused at once, not held
    // until the count is compared: the count is what bounds the entries.
    if (entries_.size() == directory_.entry_count) return unexpected(another_number_of_entries());
    auto entry = central_entry(bytes.subspan(at, length));
    if (!entry) return unexpected(std::move(entry).error());
    entries_.push_back(std::move(*entry));
    at += length;
  }
  if (last && at < bytes.size()) return unexpected(damaged_archive("a central directory record is cut short"));
  return at;
}

Expected<std::vector<CentralEntry>, UpdateError> CentralDirectoryReader::finish() && {
  if (entries_.size() != directory_.entry_count) return unexpected(another_number_of_entries());
  return std::move(entries_);
}

Expected<std::vector<CentralEntry>, UpdateError> read_central_directory(std::span<const std::byte> bytes,
                                                                        const Directory& directory) {
  CentralDirectoryReader reader(directory);
  if (auto read = reader.read(bytes, true); !read) return unexpected(std::move(read).error());
  return std::move(reader).finish();
}

Expected<std::vector<EntryLimit>, UpdateError> entry_limits(const std::vector<CentralEntry>& entries,
                                                            const Directory& directory) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  std::vector<EntryLimit> limits(entries.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const CentralEntry& entry = entries[order[rank]];
    EntryLimit limit{directory.offset, std::nullopt};
    if (rank + 1 < order.size()) limit = {entries[order[rank + 1]].local_header_offset, order[rank + 1]};
    // The header's fixed part and the stored bytes at least must fit before the next record.
    const std::uint64_t fixed_part = kLocalHeaderSize + entry.stored_name.size();
    if (reaches_past(entry.local_header_offset, fixed_part, limit.offset) ||
        reaches_past(entry.local_header_offset + fixed_part, entry.compressed_size, limit.offset)) {
      std::optional<std::string_view> next;
      if (limit.next) next = entries[*limit.next].stored_name;
      return unexpected(runs_past_its_limit(entry, next));
    }
    limits[order[rank]] = limit;
  }
  return limits;
}

Expected<std::uint64_t, UpdateError> local_header_length(std::span<const std::byte> bytes, const CentralEntry& entry) {
  if (bytes.size() < kLocalHeaderSize || Reader(bytes).u32(0) != kLocalSignature)
    return unexpected(damaged_archive(fmt::format("entry \"{}\" has no local header", entry.stored_name)));
  const Reader header(bytes);
  return kLocalHeaderSize + header.u16(26) + static_cast<std::uint64_t>(header.u16(28));
}

Expected<void, UpdateError> check_local_record(const CentralEntry& entry, std::uint64_t header_length,
                                               std::uint64_t limit, std::optional<std::string_view> next_entry) {
  if (reaches_past(entry.local_header_offset, header_length, limit) ||
      reaches_past(entry.local_header_offset + header_length, entry.compressed_size, limit))
    return unexpected(runs_past_its_limit(entry, next_entry));
  return {};
}

}  // namespace quillmoor::zip
