#include "update/sources/range/chunked_fetch.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/sha256.h"
#include "quillmoor/logging.h"
#include "text/size_text.h"
#include "update/install/install_manifest.h"
#include "update/zip/content_chunks.h"

namespace quillmoor::sources::range {

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::byte>;

constexpr std::string_view kPartialSuffix = ".quillmoor-partial";
constexpr std::size_t kReadPiece = 1 << 20;

Expected<platform::Sha256Digest, UpdateError> sha256_of(std::span<const std::byte> bytes) {
  auto digest = platform::sha256_of(bytes);
  if (!digest) return unexpected(UpdateError::io(digest.error()));
  return *digest;
}

// Regular files below `folder`, through real folders only, never through a link.
void add_files_below(const fs::path& folder, std::uint64_t smallest, std::vector<fs::path>& files,
                     std::size_t enough = SIZE_MAX) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error || !fs::is_regular_file(status)) continue;
    if (it->path().filename() == install::kInstallManifestName) continue;
    const auto size = it->file_size(error);
    if (!error && size >= smallest) files.push_back(it->path());
    if (files.size() >= enough) return;
  }
}

// The deflate data of one chunk inflated on its own: exactly `length` bytes, all of its input used.
bool inflate_chunk(std::span<const std::byte> stored, std::uint64_t length, Bytes& content) {
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_DEFLATE;
  content.resize(static_cast<std::size_t>(length) + 1);  // a byte more shows a chunk that inflates longer
  state->next_in = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(stored.data()));
  state->avail_in = static_cast<std::uint32_t>(stored.size());
  state->next_out = reinterpret_cast<std::uint8_t*>(content.data());
  state->avail_out = static_cast<std::uint32_t>(content.size());
  if (isal_inflate(state.get()) < 0) return false;
  const std::size_t produced = content.size() - state->avail_out;
  content.resize(produced);
  return produced == length && state->avail_in == 0;
}

// Ranges of chunks to fetch: neighbours in the archive go in one request.
struct ChunkRange {
  std::uint64_t first = 0, end = 0;
  std::vector<std::size_t> chunks;  // indexes into the entry's chunks
};

std::vector<ChunkRange> ranges_of(const zip::ChunkedEntry& chunked, const std::vector<bool>& wanted) {
  std::vector<ChunkRange> ranges;
  for (std::size_t at = 0; at < chunked.chunks.size(); ++at) {
    if (!wanted[at]) continue;
    const zip::Chunk& chunk = chunked.chunks[at];
    if (ranges.empty() || ranges.back().end != chunk.stored_offset)
      ranges.push_back({chunk.stored_offset, chunk.stored_offset, {}});
    ranges.back().end = chunk.stored_offset + chunk.stored_length;
    ranges.back().chunks.push_back(at);
  }
  return ranges;
}

// Writes one entry from its chunks: local ones copied, the others as they arrive.
class ChunkAssembly {
 public:
  ChunkAssembly(const zip::ChunkedEntry& chunked, const ChunksAtHand& at_hand, platform::OutputFile file)
      : chunked_(chunked), at_hand_(at_hand), file_(std::move(file)) {}

  // The reason the chunks did not make the entry, once one did not.
  const std::optional<std::string>& fault() const { return fault_; }

  // Bytes of the fetched chunks, in archive order.
  Expected<void, UpdateError> take(std::span<const std::byte> bytes, const ChunkRange& range) {
    while (!bytes.empty()) {
      if (in_range_ == range.chunks.size()) return refuse("arrive past their range");
      const zip::Chunk& chunk = chunked_.chunks[range.chunks[in_range_]];
      const std::size_t part =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.stored_length - stored_.size(), bytes.size()));
      stored_.insert(stored_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(part));
      bytes = bytes.subspan(part);
      if (stored_.size() < chunk.stored_length) continue;
      if (auto written = write_fetched(range.chunks[in_range_]); !written) return written;
      stored_.clear();
      ++in_range_;
    }
    return {};
  }
  void next_range() { in_range_ = 0; }

  // The chunks after the last fetched one, then the checks of the whole file.
  Expected<void, UpdateError> finish() {
    if (auto copied = copy_local_until(chunked_.chunks.size()); !copied) return copied;
    if (auto error = file_.close()) return unexpected(UpdateError::io(error));
    if (written_ != chunked_.size || crc_ != chunked_.crc32)
      return refuse("make a file of another size or CRC-32 than the central directory's");
    return {};
  }

 private:
  Expected<void, UpdateError> refuse(std::string reason) {
    fault_ = std::move(reason);
    return unexpected(UpdateError::custom(*fault_));
  }

  Expected<void, UpdateError> write(std::span<const std::byte> content) {
    if (auto error = file_.write_all(content.data(), content.size())) return unexpected(UpdateError::io(error));
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    written_ += content.size();
    return {};
  }

  Expected<void, UpdateError> write_fetched(std::size_t index) {
    if (auto copied = copy_local_until(index); !copied) return copied;
    const zip::Chunk& chunk = chunked_.chunks[index];
    if (!inflate_chunk(stored_, chunk.length, content_))
      return refuse(fmt::format("include one that does not inflate to its length at offset {}", chunk.offset));
    auto digest = sha256_of(content_);
    if (!digest) return unexpected(std::move(digest).error());
    if (*digest != chunk.sha256)
      return refuse(fmt::format("include one that does not match its hash at offset {}", chunk.offset));
    next_ = index + 1;
    return write(content_);
  }

  // The chunks before `index` come from the files at hand.
  Expected<void, UpdateError> copy_local_until(std::size_t index) {
    for (; next_ < index; ++next_) {
      const zip::Chunk& chunk = chunked_.chunks[next_];
      const auto found = at_hand_.find(chunk.sha256);
      if (found == at_hand_.end() || found->second.length != chunk.length)
        return refuse("changed in the files at hand");
      std::ifstream& source = open(found->second.file);
      content_.resize(static_cast<std::size_t>(chunk.length));
      source.seekg(static_cast<std::streamoff>(found->second.offset));
      source.read(reinterpret_cast<char*>(content_.data()), static_cast<std::streamsize>(chunk.length));
      if (!source || static_cast<std::uint64_t>(source.gcount()) != chunk.length)
        return refuse("could not be read from the files at hand");
      if (auto written = write(content_); !written) return written;
    }
    return {};
  }

  std::ifstream& open(const fs::path& file) {
    auto& stream = open_[file];
    if (!stream) stream = std::make_unique<std::ifstream>(file, std::ios::binary);
    stream->clear();
    return *stream;
  }

  const zip::ChunkedEntry& chunked_;
  const ChunksAtHand& at_hand_;
  platform::OutputFile file_;
  std::map<fs::path, std::unique_ptr<std::ifstream>> open_;
  std::size_t next_ = 0;  // the first chunk not yet written
  std::size_t in_range_ = 0;
  Bytes stored_, content_;
  std::uint32_t crc_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::string> fault_;
};

// Assembles one entry; false when its chunks did not make it (the reason logged).
Expected<bool, UpdateError> fetch_by_chunks(ArchiveSource& source, const PlannedEntry& planned,
                                            const zip::ChunkedEntry& chunked, const ChunksAtHand& at_hand,
                                            const fs::path& staging) {
  auto core = logging::get("core");
  std::vector<bool> wanted(chunked.chunks.size());
  std::uint64_t wanted_bytes = 0;
  for (std::size_t at = 0; at < chunked.chunks.size(); ++at) {
    wanted[at] = !at_hand.contains(chunked.chunks[at].sha256);
    if (wanted[at]) wanted_bytes += chunked.chunks[at].stored_length;
  }
  const fs::path path = staging / planned.relative;
  if (auto error = platform::create_folders(path.parent_path())) return unexpected(UpdateError::io(error));
  auto file = platform::create_output_file(path, planned.mode_bits);
  if (!file) return unexpected(UpdateError::io(file.error()));
  ChunkAssembly assembly(chunked, at_hand, std::move(*file));
  const auto ranges = ranges_of(chunked, wanted);
  const auto whole = [&](const std::string& reason) {
    core->warn("range update: the chunks of \"{}\" {}; fetching it whole", planned.entry.name, reason);
    return false;
  };
  for (const ChunkRange& range : ranges) {
    assembly.next_range();
    auto read = source.read(range.first, range.end - range.first,
                            [&](std::span<const std::byte> bytes) { return assembly.take(bytes, range); });
    if (!read) {
      if (assembly.fault()) return whole(*assembly.fault());
      return unexpected(std::move(read).error());
    }
  }
  if (auto finished = assembly.finish(); !finished) {
    if (assembly.fault()) return whole(*assembly.fault());
    return unexpected(std::move(finished).error());
  }
  const std::size_t fetched_chunks = static_cast<std::size_t>(std::count(wanted.begin(), wanted.end(), true));
  core->info("range update: \"{}\" from chunks: fetched {} of {} ({} in {} range{})", planned.entry.name,
             fetched_chunks, chunked.chunks.size(), text::size_text(wanted_bytes, text::SizeStyle::OneDecimal),
             ranges.size(), ranges.size() == 1 ? "" : "s");
  return true;
}

// What an interrupted run left at an entry's path is moved aside, so that its
// chunks can be read while the entry is written there anew.
std::error_code move_partial_aside(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return {};
  fs::path aside = path;
  aside += kPartialSuffix;
  fs::remove(aside, error);
  fs::rename(path, aside, error);
  return error;
}

using Targets = std::vector<std::pair<PlannedEntry*, const zip::ChunkedEntry*>>;

// The chunks an interrupted run fetched that this one takes from the staging tree.
void log_chunks_kept(const Targets& targets, const ChunksAtHand& at_hand, const fs::path& staging) {
  std::size_t kept = 0;
  for (const auto& [planned, chunked] : targets)
    for (const auto& chunk : chunked->chunks) {
      const auto found = at_hand.find(chunk.sha256);
      if (found == at_hand.end()) continue;
      const auto inside = found->second.file.lexically_relative(staging);
      if (!inside.empty() && *inside.begin() != "..") ++kept;
    }
  if (kept > 0) logging::get("core")->info("range update: keeping {} chunks fetched by an interrupted update", kept);
}

}  // namespace

void remove_set_aside(const fs::path& staging, const Plan& plan) {
  std::set<fs::path> planned;
  for (const auto& entry : plan.entries) planned.insert(entry.relative.lexically_normal());
  std::vector<fs::path> set_aside;
  std::error_code error;
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (!name.ends_with(kPartialSuffix) || !fs::is_regular_file(it->symlink_status(error))) continue;
    if (!planned.contains(it->path().lexically_relative(staging).lexically_normal())) set_aside.push_back(it->path());
  }
  for (const auto& file : set_aside) fs::remove(file, error);
}

bool may_hold_chunks(const fs::path& build_folder, const fs::path& staging) {
  std::vector<fs::path> files;
  add_files_below(build_folder, zip::kChunkMinimum, files, 1);
  add_files_below(staging, zip::kChunkMinimum, files, 1);
  return !files.empty();
}

Expected<ChunksAtHand, UpdateError> chunks_at_hand(const std::vector<fs::path>& files,
                                                   const std::set<std::uint64_t>& lengths, const SignalSender& stop) {
  ChunksAtHand at_hand;
  std::vector<char> piece(kReadPiece);
  for (const fs::path& file : files) {
    std::ifstream input(file, std::ios::binary);
    if (!input) continue;  // a file that cannot be read supplies nothing
    std::optional<UpdateError> failure;
    zip::ContentChunker chunker([&](std::uint64_t offset, std::span<const std::byte> chunk) {
      if (failure || !lengths.contains(chunk.size())) return;
      auto digest = sha256_of(chunk);
      if (!digest) {
        failure = digest.error();
        return;
      }
      at_hand.try_emplace(*digest, ChunkAtHand{file, offset, chunk.size()});
    });
    while (input) {
      if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
      input.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      chunker.feed(std::as_bytes(std::span(piece.data(), static_cast<std::size_t>(input.gcount()))));
    }
    chunker.finish();
    if (failure) return unexpected(std::move(*failure));
  }
  return at_hand;
}

Expected<void, UpdateError> fetch_chunked_entries(ArchiveSource& source, Plan& plan, const zip::ChunkIndex& index,
                                                  const fs::path& build_folder, const fs::path& staging,
                                                  const SignalSender& stop, const ChunkedEntryDone& done) {
  std::unordered_map<std::uint64_t, const zip::ChunkedEntry*> by_offset;
  for (const auto& chunked : index.entries) by_offset.emplace(chunked.local_header_offset, &chunked);
  Targets targets;
  std::set<std::uint64_t> lengths;
  for (auto& planned : plan.entries) {
    if (planned.action != Action::Fetch || planned.kind != zip::EntryKind::RegularFile) continue;
    const auto found = by_offset.find(planned.entry.local_header_offset);
    if (found == by_offset.end()) continue;
    targets.emplace_back(&planned, found->second);
    for (const auto& chunk : found->second->chunks) lengths.insert(chunk.length);
  }
  if (targets.empty()) return {};
  for (const auto& [planned, chunked] : targets)
    if (auto error = move_partial_aside(staging / planned->relative)) return unexpected(UpdateError::io(error));

  // Any file of the installed build may hold a chunk, and so may what an
  // interrupted run left in the staging tree: a chunk is a chunk wherever it lies.
  std::vector<fs::path> files;
  add_files_below(build_folder, zip::kChunkMinimum, files);
  add_files_below(staging, zip::kChunkMinimum, files);
  auto at_hand = chunks_at_hand(files, lengths, stop);
  if (!at_hand) return unexpected(std::move(at_hand).error());
  log_chunks_kept(targets, *at_hand, staging);

  for (const auto& [planned, chunked] : targets) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    // With no chunk at hand the whole entry is the same bytes, fetched the usual way.
    if (std::none_of(chunked->chunks.begin(), chunked->chunks.end(),
                     [&](const zip::Chunk& chunk) { return at_hand->contains(chunk.sha256); }))
      continue;
    auto fetched = fetch_by_chunks(source, *planned, *chunked, *at_hand, staging);
    if (!fetched) return unexpected(std::move(fetched).error());
    if (!*fetched) continue;
    planned->action = Action::Staged;
    --plan.fetched_files;
    if (done) {
      if (auto error = done(*planned)) return unexpected(UpdateError::io(error));
    }
  }
  return {};
}

}  // namespace quillmoor::sources::range
