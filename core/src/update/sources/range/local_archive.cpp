#include "update/sources/range/local_archive.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/files.h"
#include "update/zip/zip_records.h"

namespace quillmoor::sources::range {

namespace {

// A read past the archive's end is the caller's fault, named as a damaged archive would be.
UpdateError outside_archive(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return zip::damaged_archive("bytes " + std::to_string(offset) + "+" + std::to_string(length) + " lie outside the " +
                              std::to_string(size) + "-byte archive");
}

// Pieces of a file handed to the sink: about what one network read brings.
constexpr std::size_t kPieceSize = 64 * 1024;

}  // namespace

LocalArchive::LocalArchive(std::span<const std::byte> bytes, std::string name)
    : bytes_(bytes), size_(bytes.size()), name_(std::move(name)), validator_(std::to_string(size_)) {}

LocalArchive::LocalArchive(const AnonymousFile& file, std::uint64_t size, std::string name)
    : file_(&file), size_(size), name_(std::move(name)), validator_(std::to_string(size)) {}

Expected<LocalArchive, UpdateError> LocalArchive::over_file(const AnonymousFile& file, std::string name) {
  auto size = platform::archive_file_size(file);
  if (!size) return unexpected(UpdateError::io(size.error()));
  return LocalArchive(file, *size, std::move(name));
}

Expected<void, UpdateError> LocalArchive::read(std::uint64_t offset, std::uint64_t length, const RangeSink& sink) {
  if (offset > size_ || length > size_ - offset) return unexpected(outside_archive(offset, length, size_));
  if (length == 0) return {};
  if (file_) return read_file(offset, length, sink);
  received_ += length;
  return sink(bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

Expected<void, UpdateError> LocalArchive::read_file(std::uint64_t offset, std::uint64_t length, const RangeSink& sink) {
  std::array<std::byte, kPieceSize> piece;
  while (length > 0) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
    auto read = platform::read_archive_at(*file_, offset, piece.data(), wanted);
    if (!read) return unexpected(UpdateError::io(read.error()));
    if (*read == 0) return unexpected(outside_archive(offset, length, size_));  // the file shrank
    received_ += *read;
    if (auto taken = sink(std::span<const std::byte>(piece.data(), *read)); !taken) return taken;
    offset += *read;
    length -= *read;
  }
  return {};
}

}  // namespace quillmoor::sources::range
