// The ZIP records reader on its own, without libzip in front of it. Input: an
// archive's bytes, read in the order both update paths read them: the end
// record from the tail, the ZIP64 end record, the central directory (in two
// pieces, so that a record can be cut between them), each entry's limit and
// local header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "update/zip/zip_records.h"

namespace records = quillmoor::zip;

namespace {

std::optional<records::Directory> directory_of(std::span<const std::byte> archive) {
  const std::uint64_t size = archive.size();
  const std::uint64_t tail_offset = size - std::min(size, records::kLongestEndRecord);
  auto end = records::read_end_record(archive.subspan(tail_offset), tail_offset, size);
  if (!end) return std::nullopt;
  if (end->directory) return end->directory;
  auto zip64 = records::read_zip64_end_record(archive.subspan(*end->zip64_record_offset), size);
  if (!zip64) return std::nullopt;
  return *zip64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span archive(reinterpret_cast<const std::byte*>(data), size);
  const auto directory = directory_of(archive);
  if (!directory) return 0;

  const auto bytes = archive.subspan(directory->offset, directory->size);
  records::CentralDirectoryReader reader(*directory);
  auto first = reader.read(bytes.first(bytes.size() / 2), false);
  if (!first) return 0;
  if (!reader.read(bytes.subspan(*first), true)) return 0;
  auto entries = std::move(reader).finish();
  if (!entries) return 0;

  auto limits = records::entry_limits(*entries, *directory);
  if (!limits) return 0;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const auto& entry = (*entries)[index];
    const auto header = archive.subspan(entry.local_header_offset);
    auto length = records::local_header_length(header, entry);
    if (!length) continue;
    std::optional<std::string_view> next;
    if ((*limits)[index].next) next = (*entries)[*(*limits)[index].next].stored_name;
    (void)records::check_local_record(entry, *length, (*limits)[index].offset, next);
  }
  return 0;
}
