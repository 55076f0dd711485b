#include "update/archive_layout.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "platform/files.h"

namespace quillmoor::entries {
namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64EndLocator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryRecord = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;

UpdateError damaged(std::string message) {
  return UpdateError::zip(ZipError{ZIP_ER_INCONS, 0, "damaged archive: " + std::move(message)});
}

std::uint64_t little_endian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Reads the archive in order through a buffer, so a large directory is never held whole.
class Reader {
 public:
  Reader(const AnonymousFile& file, std::uint64_t size) : file_(file), size_(size) {}

  Expected<void, UpdateError> read(std::uint64_t offset, void* data, std::size_t count) const {
    if (offset > size_ || count > size_ - offset) return unexpected(damaged("a record points past the end"));
    auto read = platform::read_archive_at(file_, offset, data, count);
    if (!read) return unexpected(UpdateError::io(read.error()));
    if (*read != count) return unexpected(damaged("a record points past the end"));
    return {};
  }
  std::uint64_t size() const { return size_; }

 private:
  const AnonymousFile& file_;
  std::uint64_t size_;
};

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

Expected<std::uint64_t, UpdateError> find_end_record(const Reader& reader) {
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(reader.size(), kEndSize + kLongestComment));
  std::vector<unsigned char> bytes(tail);
  if (auto read = reader.read(reader.size() - tail, bytes.data(), tail); !read) return unexpected(read.error());
  for (std::size_t at = tail >= kEndSize ? tail - kEndSize + 1 : 0; at-- > 0;) {
    if (little_endian(&bytes[at], 4) == kEndOfDirectory) return reader.size() - tail + at;
  }
  return unexpected(damaged("no end of central directory"));
}

Expected<Directory, UpdateError> read_directory_location(const Reader& reader) {
  auto end = find_end_record(reader);
  if (!end) return unexpected(end.error());
  std::array<unsigned char, kEndSize> record{};
  if (auto read = reader.read(*end, record.data(), record.size()); !read) return unexpected(read.error());
  Directory directory{little_endian(&record[16], 4), little_endian(&record[12], 4), little_endian(&record[10], 2)};
  const bool zip64 = directory.offset == 0xFFFFFFFF || directory.size == 0xFFFFFFFF || directory.entries == 0xFFFF;
  if (!zip64 || *end < kLocatorSize) return directory;

  std::array<unsigned char, kLocatorSize> locator{};
  if (auto read = reader.read(*end - kLocatorSize, locator.data(), locator.size()); !read) return unexpected(read.error());
  if (little_endian(locator.data(), 4) != kZip64EndLocator) return directory;
  std::array<unsigned char, kZip64EndSize> record64{};
  if (auto read = reader.read(little_endian(&locator[8], 8), record64.data(), record64.size()); !read)
    return unexpected(read.error());
  if (little_endian(record64.data(), 4) != kZip64EndOfDirectory) return unexpected(damaged("bad ZIP64 end record"));
  return Directory{little_endian(&record64[48], 8), little_endian(&record64[40], 8), little_endian(&record64[32], 8)};
}

// The ZIP64 extra field holds, in order, those of the three values whose
// 32-bit field is all ones.
void apply_zip64_extra(const unsigned char* extra, std::size_t length, std::uint64_t& size, std::uint64_t& compressed,
                       std::uint64_t& offset) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const auto id = little_endian(&extra[at], 2);
    const auto field = static_cast<std::size_t>(little_endian(&extra[at + 2], 2));
    if (at + 4 + field > length) return;
    if (id == kZip64Extra) {
      std::size_t next = at + 4;
      for (std::uint64_t* value : {&size, &compressed, &offset}) {
        if (*value != 0xFFFFFFFF) continue;
        if (next + 8 > at + 4 + field) return;
        *value = little_endian(&extra[next], 8);
        next += 8;
      }
      return;
    }
    at += 4 + field;
  }
}

Expected<EntryRange, UpdateError> read_record(const Reader& reader, std::uint64_t& at, std::uint64_t directory_end) {
  std::array<unsigned char, kRecordSize> record{};
  if (at + kRecordSize > directory_end) return unexpected(damaged("central directory ends inside a record"));
  if (auto read = reader.read(at, record.data(), record.size()); !read) return unexpected(read.error());
  if (little_endian(record.data(), 4) != kDirectoryRecord) return unexpected(damaged("bad central directory record"));
  std::uint64_t compressed = little_endian(&record[20], 4);
  std::uint64_t size = little_endian(&record[24], 4);
  std::uint64_t offset = little_endian(&record[42], 4);
  const auto name_length = static_cast<std::size_t>(little_endian(&record[28], 2));
  const auto extra_length = static_cast<std::size_t>(little_endian(&record[30], 2));
  const auto comment_length = little_endian(&record[32], 2);
  std::vector<unsigned char> variable(name_length + extra_length);
  if (auto read = reader.read(at + kRecordSize, variable.data(), variable.size()); !read) return unexpected(read.error());
  apply_zip64_extra(variable.data() + name_length, extra_length, size, compressed, offset);
  at += kRecordSize + variable.size() + comment_length;

  EntryRange range;
  range.name.assign(reinterpret_cast<const char*>(variable.data()), name_length);
  std::array<unsigned char, kLocalHeaderSize> local{};
  if (auto read = reader.read(offset, local.data(), local.size()); !read) return unexpected(read.error());
  if (little_endian(local.data(), 4) != kLocalHeader)
    return unexpected(damaged(fmt::format("entry \"{}\" has no local header", range.name)));
  range.start = offset;
  range.end = offset + kLocalHeaderSize + little_endian(&local[26], 2) + little_endian(&local[28], 2) + compressed;
  if (range.end < offset || range.end > reader.size())
    return unexpected(damaged(fmt::format("entry \"{}\" runs past the end", range.name)));
  return range;
}

}  // namespace

Expected<std::vector<EntryRange>, UpdateError> entry_ranges(const AnonymousFile& archive) {
  auto size = platform::archive_file_size(archive);
  if (!size) return unexpected(UpdateError::io(size.error()));
  const Reader reader(archive, *size);
  auto directory = read_directory_location(reader);
  if (!directory) return unexpected(directory.error());
  if (directory->offset > *size || directory->size > *size - directory->offset)
    return unexpected(damaged("central directory outside the file"));
  // Each record takes at least its fixed part, which bounds the count before anything is reserved.
  if (directory->entries > directory->size / kRecordSize) return unexpected(damaged("too many directory records"));
  std::vector<EntryRange> ranges;
  ranges.reserve(static_cast<std::size_t>(directory->entries));
  std::uint64_t at = directory->offset;
  const std::uint64_t directory_end = directory->offset + directory->size;
  for (std::uint64_t index = 0; index < directory->entries; ++index) {
    auto range = read_record(reader, at, directory_end);
    if (!range) return unexpected(range.error());
    ranges.push_back(std::move(*range));
  }
  return ranges;
}

Expected<void, UpdateError> check_no_overlap(std::vector<EntryRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const EntryRange& a, const EntryRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end)
      return unexpected(damaged(fmt::format("entries \"{}\" and \"{}\" overlap", ranges[i - 1].name, ranges[i].name)));
  }
  return {};
}

}  // namespace quillmoor::entries
