#include "update/sources/range/entry_fetch.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/files.h"
#include "update/sources/range/fetch_worker.h"
#include "update/zip/entry_decoder.h"
#include "update/zip/zip_records.h"

namespace quillmoor::sources::range {

namespace {

namespace fs = std::filesystem;

using zip::damaged_archive;
using zip::kLocalHeaderSize;

// Reads the records of one span as its bytes arrive: skips to each entry's
// local header, checks it, and decodes its stored bytes into its file.
class SpanReader {
 public:
  SpanReader(const FetchSpan& span, const fs::path& staging, const EntryDone& done, zip::UnpackCheck* check)
      : span_(span), staging_(staging), done_(done), check_(check), position_(span.first) {}

  Expected<void, UpdateError> take(std::span<const std::byte> bytes) {
    while (!bytes.empty() && index_ < span_.entries.size()) {
      auto taken = step(bytes);
      if (!taken) return unexpected(std::move(taken).error());
      bytes = bytes.subspan(*taken);
      position_ += *taken;
    }
    position_ += bytes.size();  // past the last entry: its data descriptor
    return {};
  }

  Expected<void, UpdateError> finish() const {
    if (index_ < span_.entries.size())
      return unexpected(damaged_archive(fmt::format("entry \"{}\" ends past its record", entry().entry.name)));
    return {};
  }

 private:
  enum class State { Skip, Header, Data };

  const PlannedEntry& entry() const { return *span_.entries[index_]; }

  // Consumes the front of `bytes` for the current entry; returns how much.
  Expected<std::size_t, UpdateError> step(std::span<const std::byte> bytes) {
    switch (state_) {
      case State::Skip: {
        const std::uint64_t gap = entry().entry.local_header_offset - position_;
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(gap, bytes.size()));
        if (skipped == gap) state_ = State::Header;
        return skipped;
      }
      case State::Header: return take_header(bytes);
      case State::Data: return take_data(bytes);
    }
    return bytes.size();
  }

  Expected<std::size_t, UpdateError> take_header(std::span<const std::byte> bytes) {
    std::uint64_t wanted = kLocalHeaderSize;
    if (header_.size() >= kLocalHeaderSize) wanted = *zip::local_header_length(header_, entry().entry);
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - header_.size(), bytes.size()));
    header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    if (header_.size() < kLocalHeaderSize) return taken;
    // The fixed part tells the length of the name and the extra field.
    auto length = zip::local_header_length(header_, entry().entry);
    if (!length) return unexpected(std::move(length).error());
    if (header_.size() == *length) {
      auto begun = begin_data();
      if (!begun) return unexpected(std::move(begun).error());
    }
    return taken;
  }

  // The local header is complete: its data must end within its record; then
  // the file is made. Its name is not compared with the central directory's:
  // the directory alone names entries, on both sources (as libzip reads them),
  // and the range path never sees the local headers of the entries it reuses.
  Expected<void, UpdateError> begin_data() {
    const PlannedEntry& planned = entry();
    if (auto fits = zip::check_local_record(planned.entry, header_.size(), planned.limit, planned.next_entry); !fits)
      return fits;
    if (check_) {
      if (auto begun = check_->begin_entry(planned.entry.name); !begun) return begun;
    }
    const fs::path path = staging_ / planned.relative;
    if (auto error = platform::create_folders(path.parent_path())) return unexpected(UpdateError::io(error));
    auto file = platform::create_output_file(path, planned.mode_bits);
    if (!file) return unexpected(UpdateError::io(file.error()));
    auto decoder = zip::EntryDecoder::create(
        {planned.entry.method, planned.entry.compressed_size, planned.entry.size, planned.entry.crc32});
    if (!decoder) return unexpected(UpdateError::io(decoder.error()));
    file_.emplace(std::move(*file));
    decoder_.emplace(std::move(*decoder));
    remaining_ = planned.entry.compressed_size;
    state_ = State::Data;
    if (remaining_ == 0) return end_entry();
    return {};
  }

  Expected<std::size_t, UpdateError> take_data(std::span<const std::byte> bytes) {
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    const auto write = [this](std::span<const std::byte> content) {
      auto error = file_->write_all(content.data(), content.size());
      if (!error && check_) check_->content(content);
      return error;
    };
    if (auto error = decoder_->decode(bytes.first(taken), write)) return unexpected(UpdateError::io(error));
    remaining_ -= taken;
    if (remaining_ == 0) {
      auto ended = end_entry();
      if (!ended) return unexpected(std::move(ended).error());
    }
    return taken;
  }

  Expected<void, UpdateError> end_entry() {
    if (auto error = decoder_->finish()) return unexpected(UpdateError::io(error));
    if (auto error = file_->close()) return unexpected(UpdateError::io(error));
    if (check_) {
      if (auto ended = check_->end_entry(); !ended) return ended;
    }
    decoder_.reset();
    file_.reset();
    header_.clear();
    if (done_) {
      if (auto error = done_(entry())) return unexpected(UpdateError::io(error));
    }
    ++index_;
    state_ = State::Skip;
    return {};
  }

  const FetchSpan& span_;
  const fs::path& staging_;
  const EntryDone& done_;
  zip::UnpackCheck* check_;
  std::uint64_t position_;
  std::size_t index_ = 0;
  State state_ = State::Skip;
  std::vector<std::byte> header_;
  std::optional<platform::OutputFile> file_;
  std::optional<zip::EntryDecoder> decoder_;
  std::uint64_t remaining_ = 0;
};

}  // namespace

std::vector<FetchSpan> fetch_spans(const Plan& plan) {
  std::vector<const PlannedEntry*> wanted;
  for (const auto& planned : plan.entries)
    if (planned.action == Action::Fetch) wanted.push_back(&planned);
  std::stable_sort(wanted.begin(), wanted.end(), [](const PlannedEntry* a, const PlannedEntry* b) {
    return a->entry.local_header_offset < b->entry.local_header_offset;
  });
  std::vector<FetchSpan> spans;
  for (const PlannedEntry* planned : wanted) {
    const std::uint64_t first = planned->entry.local_header_offset;
    if (!spans.empty() && first >= spans.back().end && first - spans.back().end <= kMergeGap) {
      spans.back().end = std::max(spans.back().end, planned->limit);
    } else {
      spans.push_back({first, planned->limit, {}});
    }
    spans.back().entries.push_back(planned);
  }
  return spans;
}

RequestedPart requested_part(const FetchSpan& span, const BytesAtHand& at_hand) {
  RequestedPart asked{span.first, span.end};
  if (asked.first < at_hand.head.size()) asked.first = std::min<std::uint64_t>(span.end, at_hand.head.size());
  const std::uint64_t tail_end = at_hand.tail_offset + at_hand.tail.size();
  if (!at_hand.tail.empty() && span.end > at_hand.tail_offset && span.end <= tail_end)
    asked.end = std::max(asked.first, at_hand.tail_offset);
  return asked;
}

namespace {

// Reads the spans on the receiving thread; the worker reads their records.
Expected<void, UpdateError> receive_spans(ArchiveSource& source, const std::vector<FetchSpan>& spans,
                                          const BytesAtHand& at_hand, const FetchProgress& progress,
                                          FetchWorker& worker, const std::function<void(const FetchSpan&)>& begin,
                                          const std::function<Expected<void, UpdateError>()>& finish) {
  std::uint64_t fetched = 0;
  const auto sink = [&](std::span<const std::byte> bytes) {
    auto taken = worker.hand_over(bytes);
    fetched += bytes.size();
    if (progress) progress(fetched);
    return taken;
  };
  for (const FetchSpan& span : spans) {
    if (auto begun = worker.then([&begin, &span]() -> Expected<void, UpdateError> {
          begin(span);
          return {};
        });
        !begun)
      return begun;
    const RequestedPart asked = requested_part(span, at_hand);
    if (span.first < asked.first) {
      if (auto fed = sink(at_hand.head.subspan(span.first, asked.first - span.first)); !fed) return fed;
    }
    if (auto read = source.read(asked.first, asked.end - asked.first, sink); !read) return read;
    if (asked.end < span.end) {
      const auto from_tail = at_hand.tail.subspan(asked.end - at_hand.tail_offset, span.end - asked.end);
      if (auto fed = sink(from_tail); !fed) return fed;
    }
    if (auto ended = worker.then(finish); !ended) return ended;
  }
  return {};
}

}  // namespace

Expected<void, UpdateError> fetch_entries(ArchiveSource& source, const std::vector<FetchSpan>& spans,
                                          const fs::path& staging, const BytesAtHand& at_hand,
                                          const FetchProgress& progress, const EntryDone& done,
                                          zip::UnpackCheck* check) {
  // The reader is the worker's alone until the worker is drained or stopped;
  // the steps outlive the worker's last job.
  std::optional<SpanReader> reader;
  const std::function<void(const FetchSpan&)> begin = [&](const FetchSpan& span) {
    reader.emplace(span, staging, done, check);
  };
  const std::function<Expected<void, UpdateError>()> finish = [&reader] { return reader->finish(); };
  FetchWorker worker([&reader](std::span<const std::byte> bytes) { return reader->take(bytes); });
  auto received = receive_spans(source, spans, at_hand, progress, worker, begin, finish);
  if (!received && received.error().kind() == UpdateError::Kind::Cancelled) {
    worker.stop();
    return received;
  }
  // What arrived before the transfer ended is written, as the resume record
  // expects; a failure on the worker met those bytes first.
  if (auto written = worker.drain(); !written) return written;
  return received;
}

}  // namespace quillmoor::sources::range
