#include "zip_builder.h"

#include <zip.h>

#include <stdexcept>

namespace quillmoor::test {
namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
  throw std::runtime_error(what + ": " + zip_error_strerror(error));
}

// Expects a source whose archive has been closed: the stat then gives the final length, which
// sizes the string before the single read.
std::string read_source(zip_source_t* source) {
  zip_stat_t stat;
  if (zip_source_stat(source, &stat) != 0) fail("stat", zip_source_error(source));
  if (zip_source_open(source) != 0) fail("open", zip_source_error(source));
  std::string bytes(stat.size, '\0');
  const zip_int64_t count = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  // A failed read returns -1, which differs from the size as well, so errors and short reads both
  // throw here.
  if (count != static_cast<zip_int64_t>(bytes.size())) throw std::runtime_error("short read of a built archive");
  return bytes;
}

// Signatures as read_le returns them: the bytes 'P' 'K' 3 4, low byte first, give 0x04034b50.
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDirectoryRecord = 0x02014b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kDirectoryRecordSize = 46;

// Little-endian, built from the highest byte down: bytes 34 12 give 0x12, then 0x1234. The
// unsigned char cast keeps bytes from 0x80 up from sign-extending over the rest.
std::uint32_t read_le(const std::string& bytes, std::size_t offset, std::size_t width) {
  if (offset + width > bytes.size()) throw std::runtime_error("a ZIP record runs past the end of the archive");
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

void write_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The central directory record of the named entry: the first one that matches,
// found by walking the records from the first.
std::size_t directory_record(const std::string& archive, std::string_view name) {
  // Searched from the back, because entry data further forward could hold the same four bytes.
  const std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end of central directory");
  std::size_t offset = read_le(archive, end + 16, 4);
  // The walk ends at the first other signature, which after the last entry is normally the end
  // record.
  while (read_le(archive, offset, 4) == kDirectoryRecord) {
    const std::size_t name_length = read_le(archive, offset + 28, 2);
    const std::size_t extra_length = read_le(archive, offset + 30, 2);
    const std::size_t comment_length = read_le(archive, offset + 32, 2);
    if (std::string_view(archive).substr(offset + kDirectoryRecordSize, name_length) == name) return offset;
    offset += kDirectoryRecordSize + name_length + extra_length + comment_length;
  }
  throw std::runtime_error("no entry named " + std::string(name));
}

std::size_t local_header(const std::string& archive, std::size_t record) {
  const std::size_t offset = read_le(archive, record + 42, 4);
  if (read_le(archive, offset, 4) != kLocalHeader) throw std::runtime_error("no local header where the record says");
  return offset;
}

// Where each field sits in a central directory record and in a local header.
struct FieldOffsets {
  std::size_t record;
  std::size_t local;
};

// A local header lacks the two-byte "version made by" field, so each field sits two bytes earlier
// there than in the record.
FieldOffsets offsets_of(HeaderField field) {
  switch (field) {
    case HeaderField::Crc32: return {16, 14};
    case HeaderField::CompressedSize: return {20, 18};
    case HeaderField::Size: return {24, 22};
  }
  throw std::logic_error("unknown header field");
}

}  // namespace

StoredEntry find_stored_entry(const std::string& archive, std::string_view name) {
  const std::size_t record = directory_record(archive, name);
  const std::size_t local = local_header(archive, record);
  StoredEntry entry;
  entry.method = static_cast<std::uint16_t>(read_le(archive, record + 10, 2));
  entry.crc32 = read_le(archive, record + 16, 4);
  entry.compressed_size = read_le(archive, record + 20, 4);
  entry.size = read_le(archive, record + 24, 4);
  // Both lengths come from the local header, whose extra field may differ from the record's. A
  // header at 0 with a 5-byte name and no extra field puts the data at 35.
  entry.data_offset = local + kLocalHeaderSize + read_le(archive, local + 26, 2) + read_le(archive, local + 28, 2);
  return entry;
}

std::string stored_bytes(const std::string& archive, std::string_view name) {
  const StoredEntry entry = find_stored_entry(archive, name);
  // The size comes from the record, so a CompressedSize raised by set_header_field can reach past
  // the end.
  if (entry.data_offset + entry.compressed_size > archive.size()) throw std::runtime_error("entry past the end");
  return archive.substr(entry.data_offset, entry.compressed_size);
}

void set_header_field(std::string& archive, std::string_view name, HeaderField field, std::uint32_t value) {
  const std::size_t record = directory_record(archive, name);
  const std::size_t local = local_header(archive, record);
  const FieldOffsets at = offsets_of(field);
  write_le32(archive, record + at.record, value);
  write_le32(archive, local + at.local, value);
}

std::string make_zip(const std::vector<ZipEntryInput>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (memory == nullptr) fail("buffer", &error);
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail("open", &error);
  zip_source_keep(memory);

  for (const auto& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      fail("add " + entry.name, zip_get_error(archive));
    }
    if (entry.method && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), *entry.method, 0) != 0)
      fail("compression of " + entry.name, zip_get_error(archive));
    if (entry.unix_mode && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                            ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0)
      fail("attributes", zip_get_error(archive));
  }
  if (zip_close(archive) != 0) fail("close", zip_get_error(archive));
  std::string bytes = read_source(memory);
  zip_source_free(memory);
  return bytes;
}

AnonymousFile archive_file_with(const std::string& bytes) {
  auto file = AnonymousFile::create();
  if (!file) throw std::runtime_error("cannot create the archive file: " + file.error().message());
  if (auto error = file->write_all(bytes.data(), bytes.size()))
    throw std::runtime_error("cannot fill the archive file: " + error.message());
  return std::move(file).value();
}

}  // namespace quillmoor::test
