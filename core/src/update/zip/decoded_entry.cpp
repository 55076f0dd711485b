#include "update/zip/decoded_entry.h"

#include <memory>
#include <vector>

namespace quillmoor::zip {
namespace {

// Stored bytes are read from the archive in pieces of this size.
constexpr std::size_t kStoredPiece = 128 * 1024;

constexpr zip_uint64_t kNeededStat =
    ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;

// Reports every step of kProgressStep bytes that the content has passed, and
// the short last one when the content reaches its declared size.
class ProgressSteps {
 public:
  ProgressSteps(const ContentProgress& progress, std::uint64_t declared_size)
      : progress_(progress), declared_size_(declared_size) {}

  void content_reached(std::uint64_t produced) {
    if (!progress_) return;
    for (std::uint64_t step = reported_ + kProgressStep; step <= produced; step += kProgressStep) report(step);
    if (produced == declared_size_ && reported_ < produced) report(produced);
  }

  void entry_checked(std::uint64_t produced) {
    if (progress_) report(produced);
  }

 private:
  void report(std::uint64_t so_far) {
    reported_ = so_far;
    progress_(so_far);
  }

  const ContentProgress& progress_;
  std::uint64_t declared_size_;
  std::uint64_t reported_ = 0;
};

}  // namespace

std::optional<DeclaredContent> decodable_content(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::nullopt;
  if ((stat.valid & kNeededStat) != kNeededStat || stat.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  return DeclaredContent{static_cast<std::uint16_t>(stat.comp_method), stat.comp_size, stat.size, stat.crc};
}

Expected<std::uint64_t, std::error_code> decode_into_file(const DeclaredContent& declared, const StoredReader& read,
                                                          platform::OutputFile& file, const ContentProgress& progress,
                                                          const WrittenContent& written) {
  auto decoder = EntryDecoder::create(declared);
  if (!decoder) return unexpected(decoder.error());
  ProgressSteps steps(progress, declared.size);
  std::uint64_t produced = 0;
  const ContentSink write = [&](std::span<const std::byte> content) {
    produced += content.size();
    steps.content_reached(produced);
    if (auto error = file.write_all(content.data(), content.size())) return error;
    if (written) written(content);
    return std::error_code{};
  };

  // Not zeroed first: a small entry would pay for 128 KiB of page faults.
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kStoredPiece);
  const std::span<std::byte> stored(buffer.get(), kStoredPiece);
  for (;;) {
    auto count = read(stored);
    if (!count) return unexpected(count.error());
    if (*count == 0) break;
    if (auto error = decoder->decode(stored.first(*count), write)) return unexpected(error);
  }
  if (auto error = decoder->finish()) return unexpected(error);
  steps.entry_checked(produced);
  if (auto error = file.close()) return unexpected(error);
  return produced;
}

}  // namespace quillmoor::zip
