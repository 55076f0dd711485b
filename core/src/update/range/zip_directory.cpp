/*
 * Decodes the records that lead from an archive's tail to the data of one entry. The end record
 * gives the central directory's place, either directly or through a ZIP64 record that may have to
 * be fetched first. The directory's bytes then become entries, and `entry_limits` checks that
 * their local records fit one after another before the directory. Last, a local header tells where
 * its entry's data begins. The functions share no state, and lengths taken from the archive are
 * compared with the bytes at hand before the directory parser steps over them.
 */
#include "update/range/zip_directory.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace quillmoor::remote_zip {

namespace {

// Signatures are written as `u32` reads them: the bytes 50 4B 05 06 give 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// These sizes cover the fixed parts only. The end record's comment and a central record's name,
// extra field and comment come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kCentralSize = 46;

// Little-endian fields at fixed offsets of a record known to be long enough.
class Reader {
 public:
  // Holds a view, not a copy, and checks no bounds: callers compare the span's size first.
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8); }
  std::uint32_t u32(std::size_t at) const { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
  std::uint64_t u64(std::size_t at) const { return u32(at) | static_cast<std::uint64_t>(u32(at + 4)) << 32; }

 private:
  unsigned byte(std::size_t at) const { return std::to_integer<unsigned>(bytes_[at]); }
  std::span<const std::byte> bytes_;
};

std::string damaged(std::string_view what) { return fmt::format("the archive is damaged: {}", what); }

// Subtracts instead of adding, because `offset + length` could wrap for values read from a damaged
// archive. With end 100, offset 10 and length 95, 95 > 90 shows the overrun.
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
      // Values are packed without gaps, so only the fields at their maximum take 8 bytes. If just
      // the offset is, it is the first value, not the third.
      const auto take = [&](std::uint64_t& value) {
        if (next + 8 > length) return false;
        value = values.u64(next);
        next += 8;
        return true;
      };
      // The order of these calls is the order of the values in the field, and a value missing from
      // it fails the entry.
      return (!size_max || take(entry.size)) && (!compressed_max || take(entry.compressed_size)) &&
             (!offset_max || take(entry.local_header_offset));
    }
    at += 4 + length;
  }
  // With no ZIP64 field present, the classic values stand only if none of them is all ones.
  return !size_max && !compressed_max && !offset_max;
}

}  // namespace

// `tail` must run to the archive's very end, since the comment length is checked against it. The
// result holds either the directory or the offset of a ZIP64 record that the caller has to fetch
// and pass to `read_zip64_end_record`.
Expected<EndRecord, std::string> read_end_record(std::span<const std::byte> tail, std::uint64_t tail_offset,
                                                 std::uint64_t archive_size) {
  if (tail.size() < kEndSize) return unexpected(damaged("it is too short to be a ZIP archive"));
  // From the back: the first signature whose comment length reaches exactly the end.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    const Reader end(tail.subspan(at));
    // The signature may also occur inside the comment, so the length has to agree too. In a
    // 100-byte tail with a 10-byte comment, the record is at 68: 68 + 22 + 10 = 100.
    if (end.u32(0) != kEndSignature || at + kEndSize + end.u16(20) != tail.size()) continue;
    EndRecord record;
    const std::uint64_t record_offset = tail_offset + at;
    // The ZIP64 locator, if there is one, sits directly before the end record and holds the
    // absolute offset of the ZIP64 end record.
    if (at >= kLocatorSize && Reader(tail.subspan(at - kLocatorSize)).u32(0) == kZip64LocatorSignature) {
      const std::uint64_t zip64_offset = Reader(tail.subspan(at - kLocatorSize)).u64(8);
      // The ZIP64 record has to start before its locator. The subtraction cannot wrap, as `at` is
      // at least the locator's size.
      if (zip64_offset >= record_offset - kLocatorSize) return unexpected(damaged("its ZIP64 end record is misplaced"));
      if (zip64_offset >= tail_offset) {
        auto directory = read_zip64_end_record(tail.subspan(zip64_offset - tail_offset), archive_size);
        if (!directory) return unexpected(std::move(directory).error());
        record.directory = *directory;
      } else {
        record.zip64_record_offset = zip64_offset;
      }
      return record;
    }
    Directory directory{end.u32(16), end.u32(12), end.u16(10)};
    // The directory has to end before the end record itself, a tighter bound than the file's size.
    if (reaches_past(directory.offset, directory.size, record_offset))
      return unexpected(damaged("its central directory lies outside the file"));
    record.directory = directory;
    return record;
  }
  return unexpected(damaged("it has no end of central directory record"));
}

Expected<Directory, std::string> read_zip64_end_record(std::span<const std::byte> bytes, std::uint64_t archive_size) {
  // 56 bytes are the record's fixed part. Anything after them is ignored, so `bytes` may run on to
  // the end of the tail.
  if (bytes.size() < 56 || Reader(bytes).u32(0) != kZip64EndSignature)
    return unexpected(damaged("its ZIP64 end record is missing"));
  const Reader record(bytes);
  Directory directory{record.u64(48), record.u64(40), record.u64(32)};
  if (reaches_past(directory.offset, directory.size, archive_size))
    return unexpected(damaged("its central directory lies outside the file"));
  return directory;
}

Expected<std::vector<CentralEntry>, std::string> read_central_directory(std::span<const std::byte> bytes,
                                                                        const Directory& directory) {
  std::vector<CentralEntry> entries;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kCentralSize || Reader(bytes.subspan(at)).u32(0) != kCentralSignature)
      return unexpected(damaged("a central directory record is cut short or misplaced"));
    const Reader record(bytes.subspan(at));
    const std::size_t name_length = record.u16(28);
    const std::size_t extra_length = record.u16(30);
    const std::size_t comment_length = record.u16(32);
    const std::size_t length = kCentralSize + name_length + extra_length + comment_length;
    // Checked before the name and extra field are sliced out below. A 9-byte name with a 20-byte
    // extra field and no comment makes a record of 46 + 9 + 20 = 75 bytes.
    if (length > bytes.size() - at) return unexpected(damaged("a central directory record is cut short"));
    CentralEntry entry;
    // The high byte names the system that made the entry, which decides how its external
    // attributes are to be read.
    entry.attributes.made_by_system = static_cast<std::uint8_t>(record.u16(4) >> 8);
    entry.flags = record.u16(8);
    entry.method = record.u16(10);
    entry.crc32 = record.u32(16);
    entry.compressed_size = record.u32(20);
    entry.size = record.u32(24);
    entry.attributes.external_attributes = record.u32(38);
    entry.local_header_offset = record.u32(42);
    const auto name = bytes.subspan(at + kCentralSize, name_length);
    entry.stored_name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    entry.name = entry.stored_name;
    // All ones in a 32-bit field means that the real value is in the ZIP64 extra field. The marks
    // are taken before `apply_zip64_extra` overwrites the fields.
    const bool size_max = entry.size == 0xFFFFFFFFu;
    const bool compressed_max = entry.compressed_size == 0xFFFFFFFFu;
    const bool offset_max = entry.local_header_offset == 0xFFFFFFFFu;
    if (!apply_zip64_extra(bytes.subspan(at + kCentralSize + name_length, extra_length), entry, size_max,
                           compressed_max, offset_max))
      return unexpected(damaged(fmt::format("the ZIP64 sizes of {} are missing", entry.name)));
    entries.push_back(std::move(entry));
    at += length;
  }
  if (entries.size() != directory.entry_count)
    return unexpected(damaged("its central directory holds another number of entries than its end record says"));
  return entries;
}

Expected<std::vector<std::uint64_t>, std::string> entry_limits(const std::vector<CentralEntry>& entries,
                                                               const Directory& directory) {
  // Positions are sorted rather than entries, so the limits can be stored in the callers' order.
  // Offsets 500, 0 and 200 with the directory at 900 give the limits 900, 200 and 500.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  std::vector<std::uint64_t> limits(entries.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const CentralEntry& entry = entries[order[rank]];
    const std::uint64_t limit =
        rank + 1 < order.size() ? entries[order[rank + 1]].local_header_offset : directory.offset;
    // The header's fixed part and the stored bytes at least must fit before the next record.
    const std::uint64_t fixed_part = kLocalHeaderSize + entry.stored_name.size();
    // The first test must come first: it proves that offset plus fixed part stays within the
    // limit, so the sum in the second cannot wrap. Two entries with the same offset fail here,
    // because the earlier one is left no room.
    if (reaches_past(entry.local_header_offset, fixed_part, limit) ||
        reaches_past(entry.local_header_offset + fixed_part, entry.compressed_size, limit))
      return unexpected(damaged(fmt::format("its entry {} overlaps another or reaches outside the file", entry.name)));
    limits[order[rank]] = limit;
  }
  return limits;
}

Expected<std::uint64_t, std::string> local_header_length(std::span<const std::byte> bytes) {
  if (bytes.size() < kLocalHeaderSize || Reader(bytes).u32(0) != kLocalSignature)
    return unexpected(damaged("a local header is missing where the central directory points"));
  const Reader header(bytes);
  // The lengths come from the local header itself, as its extra field may differ from the central
  // directory's. The entry's data starts right after this many bytes.
  return kLocalHeaderSize + header.u16(26) + static_cast<std::uint64_t>(header.u16(28));
}

// `header` must hold the complete name, so `local_header_length` is to be asked first how many
// bytes that takes.
std::string local_header_name(std::span<const std::byte> header) {
  const std::size_t length = Reader(header).u16(26);
  const auto name = header.subspan(kLocalHeaderSize, length);
  return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace quillmoor::remote_zip
