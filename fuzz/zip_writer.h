#pragma once
// A small ZIP writer for the harnesses: it writes what it is told, odd or not
// (a local header that names another entry, a folder bit on a file, ZIP64
// records on a tiny archive), so that a fuzzer can reach what no archiving
// tool would make.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::fuzz {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
// Any other method (bzip2 is 12) is written as the content itself: the range
// path gives such an archive to the whole-archive path before it reads a byte
// of the entry, so what the bytes decode to does not matter here.
inline constexpr std::uint16_t kBzip2 = 12;

// The system a record says it was made on (the high byte of "version made by").
enum class MadeBy : std::uint8_t { Dos = 0, Unix = 3 };

// How the local header departs from the central record, besides its name.
enum class LocalVariant : std::uint8_t {
  Same,
  OtherMethod,         // stored where the directory says deflated, and deflated where it says anything else
  OtherSizes,          // sizes one larger (without a data descriptor)
  OtherCrc,            // the CRC-32 with its low bit flipped
  LongerExtra,         // an unknown extra field of 8 bytes the directory lacks
  DescriptorUnsigned,  // the data descriptor without its optional signature
};

struct ZipWriterEntry {
  std::string name;
  std::optional<std::string> local_name;  // what the local header says, when it differs
  std::string content;                    // before compression
  std::uint16_t method = kStored;         // kDeflated compresses; any other is written as it is
  MadeBy made_by = MadeBy::Unix;
  std::uint32_t external_attributes = 0;  // unix mode << 16, DOS attributes in the low byte
  bool data_descriptor = false;           // sizes and CRC-32 after the data, zero in the local header
  bool zip64 = false;                     // sizes (and offset) in ZIP64 extra fields
  std::uint32_t crc_flip = 0;             // xored into the recorded CRC-32, to damage it
  LocalVariant local_variant = LocalVariant::Same;
  std::string gap_before;  // bytes no record names, before the local header
};

struct ZipLayout {
  bool zip64_end_record = false;
  // The central directory lists the entries last to first, so its order is not the file's.
  bool directory_reversed = false;
  std::string comment;  // the end record's
};

std::string write_zip(const std::vector<ZipWriterEntry>& entries, const ZipLayout& layout);

}  // namespace quillmoor::fuzz
