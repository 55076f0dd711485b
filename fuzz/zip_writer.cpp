/*
 * Lays out a ZIP archive in one string: the local parts in the order given, then the central
 * directory, then the end records. write_zip keeps each entry's stored bytes, CRC-32 and offset in
 * vectors that share the entry's index, because the directory repeats them after the local parts
 * are out. A LocalVariant bends only what write_local writes, so the central record keeps the
 * entry's own name, method and sizes. The lengths written ahead of variable parts are worked out
 * by hand and must change together with the fields they cover.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <cstdlib>

namespace quillmoor::fuzz {

namespace {

constexpr std::uint32_t kSaturated32 = 0xffffffff;

// Lowest byte first on any host, with the bits above the field's width dropped: 65536 would come
// out as 0.
void put16(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 16; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void put32(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void put64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::string deflated(const std::string& content) {
  z_stream stream{};
  // Negative window bits give a raw deflate stream without zlib's header and trailer, which is
  // what a ZIP entry holds.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // Room for the worst case lets the single Z_FINISH call below reach Z_STREAM_END; the string is
  // cut to the real length afterwards.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string stored_bytes(const ZipWriterEntry& entry) {
  return entry.method == kDeflated ? deflated(entry.content) : entry.content;
}

// Bit 3 tells a reader that the CRC-32 and sizes follow the data.
std::uint16_t flags_of(const ZipWriterEntry& entry) { return entry.data_descriptor ? 0x0008 : 0; }
std::uint16_t version_needed(const ZipWriterEntry& entry) { return entry.zip64 ? 45 : 20; }

// The local header, its data and its data descriptor.
void write_local(std::string& out, const ZipWriterEntry& entry, const std::string& stored, std::uint32_t crc) {
  const std::string& name = entry.local_name ? *entry.local_name : entry.name;
  const bool sizes_here = !entry.data_descriptor;
  const LocalVariant variant = entry.local_variant;
  // Adds one to both sizes, so 5 is given as 6. With a data descriptor the header's zeros stay
  // zeros and this variant changes nothing.
  const std::uint64_t size_shift = variant == LocalVariant::OtherSizes && sizes_here ? 1 : 0;
  // 20 is a 4-byte tag and length plus two 8-byte sizes, 12 is the same 4 bytes plus 8 of payload;
  // both together make 32. A reader finds the data by this sum, so it must equal what is appended
  // below.
  const std::uint16_t extra_length = (entry.zip64 ? 20 : 0) + (variant == LocalVariant::LongerExtra ? 12 : 0);
  std::uint16_t method = entry.method;
  // Only the header's claim changes; the data stays encoded by entry.method.
  if (variant == LocalVariant::OtherMethod) method = entry.method == kDeflated ? kStored : kDeflated;
  put32(out, 0x04034b50);
  put16(out, version_needed(entry));
  put16(out, flags_of(entry));
  put16(out, method);
  put32(out, 0);  // time and date
  put32(out, sizes_here ? crc ^ (variant == LocalVariant::OtherCrc ? 1 : 0) : 0);
  if (entry.zip64) {
    put32(out, kSaturated32);
    put32(out, kSaturated32);
  } else {
    put32(out, sizes_here ? stored.size() + size_shift : 0);
    put32(out, sizes_here ? entry.content.size() + size_shift : 0);
  }
  put16(out, name.size());
  put16(out, extra_length);
  out += name;
  if (entry.zip64) {
    put16(out, 0x0001);
    put16(out, 16);
    // The ZIP64 field puts the uncompressed size first, the reverse of the header above and the
    // descriptor below.
    put64(out, sizes_here ? entry.content.size() + size_shift : 0);
    put64(out, sizes_here ? stored.size() + size_shift : 0);
  }
  if (variant == LocalVariant::LongerExtra) {
    put16(out, 0xcafe);
    put16(out, 8);
    put64(out, 0x0123456789abcdef);
  }
  out += stored;
  if (entry.data_descriptor) {
    // The descriptor carries the same CRC-32 and sizes as the central record, whatever the
    // variant. It takes 16 bytes, or 24 with ZIP64 sizes, and 4 fewer without the signature.
    if (variant != LocalVariant::DescriptorUnsigned) put32(out, 0x08074b50);
    put32(out, crc);
    if (entry.zip64) {
      put64(out, stored.size());
      put64(out, entry.content.size());
    } else {
      put32(out, stored.size());
      put32(out, entry.content.size());
    }
  }
}

void write_central(std::string& out, const ZipWriterEntry& entry, const std::string& stored, std::uint32_t crc,
                   std::uint64_t offset) {
  put32(out, 0x02014b50);
  // The low byte is the specification version, 6.3; for Unix the field is 3 * 256 + 63 = 831.
  put16(out, (static_cast<unsigned>(entry.made_by) << 8) | 63);
  put16(out, version_needed(entry));
  put16(out, flags_of(entry));
  put16(out, entry.method);
  put32(out, 0);
  put32(out, crc);
  put32(out, entry.zip64 ? kSaturated32 : stored.size());
  put32(out, entry.zip64 ? kSaturated32 : entry.content.size());
  put16(out, entry.name.size());
  // 4 bytes of tag and length plus three 8-byte values, the local header's offset being the third.
  put16(out, entry.zip64 ? 28 : 0);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, entry.external_attributes);
  put32(out, entry.zip64 ? kSaturated32 : offset);
  out += entry.name;
  if (entry.zip64) {
    put16(out, 0x0001);
    put16(out, 24);
    put64(out, entry.content.size());
    put64(out, stored.size());
    put64(out, offset);
  }
}

void write_end(std::string& out, std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size,
               bool zip64, const std::string& comment) {
  if (zip64) {
    // Taken before the record is appended, since the locator after it has to point at its first
    // byte.
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // The record's size without its signature and this field itself: 56 - 12 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xffff : count);
  put16(out, zip64 ? 0xffff : count);
  put32(out, zip64 ? kSaturated32 : directory_size);
  put32(out, zip64 ? kSaturated32 : directory_offset);
  put16(out, comment.size());
  out += comment;
}

}  // namespace

std::string write_zip(const std::vector<ZipWriterEntry>& entries, const ZipLayout& layout) {
  std::string out;
  std::vector<std::string> stored;
  std::vector<std::uint32_t> crcs;
  std::vector<std::uint64_t> offsets;
  for (const auto& entry : entries) {
    stored.push_back(stored_bytes(entry));
    const auto* bytes = reinterpret_cast<const Bytef*>(entry.content.data());
    // Taken over the uncompressed content. A flip reaches the local and central records alike, so
    // they agree with each other but not with the content.
    crcs.push_back(static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(entry.content.size()))) ^
                   entry.crc_flip);
    // Goes in before the offset is noted, so that the directory points at the header and not at
    // the gap.
    out += entry.gap_before;
    offsets.push_back(out.size());
    write_local(out, entry, stored.back(), crcs.back());
  }
  const std::uint64_t directory_offset = out.size();
  for (std::size_t listed = 0; listed < entries.size(); ++listed) {
    // With three entries the reversed order is 2, 1, 0; each record still takes the offset of its
    // own index.
    const std::size_t index = layout.directory_reversed ? entries.size() - 1 - listed : listed;
    write_central(out, entries[index], stored[index], crcs[index], offsets[index]);
  }
  // The directory's size is worked out before write_end appends anything, so it leaves out the end
  // records.
  write_end(out, entries.size(), directory_offset, out.size() - directory_offset, layout.zip64_end_record,
            layout.comment);
  return out;
}

}  // namespace quillmoor::fuzz
