#include "update/zip/archive_layout.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "platform/files.h"
#include "update/zip/zip_records.h"

namespace quillmoor::zip {
namespace {

using Bytes = std::vector<std::byte>;

// The directory is read through a buffer that holds its longest record, so a
// large directory is held once, as entries, never as bytes too.
constexpr std::size_t kDirectoryBufferSize = std::max<std::size_t>(kLongestCentralRecord, 1 << 20);

class ArchiveBytes {
 public:
  ArchiveBytes(const AnonymousFile& file, std::uint64_t size) : file_(file), size_(size) {}

  std::uint64_t size() const { return size_; }

  // Fills `bytes` from `offset`; the records that point there were checked to lie within the file.
  Expected<void, UpdateError> read(std::uint64_t offset, std::span<std::byte> bytes) const {
    if (offset > size_ || bytes.size() > size_ - offset)
      return unexpected(damaged_archive("a record points past the end"));
    auto read = platform::read_archive_at(file_, offset, bytes.data(), bytes.size());
    if (!read) return unexpected(UpdateError::io(read.error()));
    if (*read != bytes.size()) return unexpected(damaged_archive("a record points past the end"));
    return {};
  }

  Expected<Bytes, UpdateError> read(std::uint64_t offset, std::uint64_t length) const {
    Bytes bytes(static_cast<std::size_t>(std::min(length, size_)));
    if (auto read = this->read(offset, bytes); !read) return unexpected(std::move(read).error());
    return bytes;
  }

 private:
  const AnonymousFile& file_;
  std::uint64_t size_;
};

Expected<Directory, UpdateError> read_directory_location(const ArchiveBytes& archive) {
  const std::uint64_t tail_offset = archive.size() - std::min(archive.size(), kLongestEndRecord);
  auto tail = archive.read(tail_offset, archive.size() - tail_offset);
  if (!tail) return unexpected(std::move(tail).error());
  auto end = read_end_record(*tail, tail_offset, archive.size());
  if (!end) return unexpected(std::move(end).error());
  if (end->directory) return *end->directory;
  auto record = archive.read(*end->zip64_record_offset, kZip64EndRecordSize);
  if (!record) return unexpected(std::move(record).error());
  return read_zip64_end_record(*record, archive.size());
}

Expected<std::vector<CentralEntry>, UpdateError> read_directory(const ArchiveBytes& archive,
                                                                const Directory& directory) {
  CentralDirectoryReader reader(directory);
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(directory.size, kDirectoryBufferSize)));
  std::size_t held = 0;  // bytes at the buffer's front: the start of a record cut short
  for (std::uint64_t at = directory.offset, end = directory.offset + directory.size; at < end;) {
    const std::size_t fresh = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - held, end - at));
    if (auto read = archive.read(at, std::span(buffer).subspan(held, fresh)); !read) return unexpected(read.error());
    at += fresh;
    const std::size_t filled = held + fresh;
    auto taken = reader.read(std::span(buffer).first(filled), at == end);
    if (!taken) return unexpected(std::move(taken).error());
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(*taken),
              buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
    held = filled - *taken;
  }
  return std::move(reader).finish();
}

}  // namespace

Expected<void, UpdateError> check_directory_size(const AnonymousFile& archive_file) {
  auto size = platform::archive_file_size(archive_file);
  if (!size) return unexpected(UpdateError::io(size.error()));
  auto directory = read_directory_location(ArchiveBytes(archive_file, *size));
  if (!directory) return {};
  return zip::check_directory_size(*directory);
}

Expected<void, UpdateError> check_archive_layout(const AnonymousFile& archive_file) {
  auto size = platform::archive_file_size(archive_file);
  if (!size) return unexpected(UpdateError::io(size.error()));
  const ArchiveBytes archive(archive_file, *size);
  auto directory = read_directory_location(archive);
  if (!directory) return unexpected(std::move(directory).error());
  if (auto sized = check_directory_size(*directory); !sized) return sized;
  auto entries = read_directory(archive, *directory);
  if (!entries) return unexpected(std::move(entries).error());
  auto limits = entry_limits(*entries, *directory);
  if (!limits) return unexpected(std::move(limits).error());
  // The local header's own name and extra field lengths decide where the data starts.
  std::array<std::byte, kLocalHeaderSize> header{};
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const CentralEntry& entry = (*entries)[index];
    if (auto read = archive.read(entry.local_header_offset, header); !read) return read;
    auto length = local_header_length(header, entry);
    if (!length) return unexpected(std::move(length).error());
    const EntryLimit& limit = (*limits)[index];
    std::optional<std::string_view> next;
    if (limit.next) next = (*entries)[*limit.next].stored_name;
    if (auto fits = check_local_record(entry, *length, limit.offset, next); !fits) return fits;
  }
  return {};
}

}  // namespace quillmoor::zip
