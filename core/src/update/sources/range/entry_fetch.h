#pragma once
// Fetching the entries that changed: neighbouring entries are joined into one
// range when the gap between them is small, each range is read by a single
// range request, and each entry is inflated as its bytes arrive, straight into
// its file in the staging tree, checked against the central directory's size
// and CRC-32 by the same EntryDecoder the unpack uses. The inflating and the
// writing run on a worker of their own (fetch_worker.h), so the receiving
// thread goes back to the network while they run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "update/sources/range/archive_source.h"
#include "update/sources/range/range_plan.h"
#include "update/zip/unpack_check.h"

namespace quillmoor::sources::range {

// Entries whose records lie closer than this are fetched by one request.
inline constexpr std::uint64_t kMergeGap = 64 * 1024;

struct FetchSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;                     // one past the last byte
  std::vector<const PlannedEntry*> entries;  // in file order
};

// The ranges that fetch `plan`'s entries to fetch.
std::vector<FetchSpan> fetch_spans(const Plan& plan);

// Called with the bytes of the archive fetched so far (for the progress).
using FetchProgress = std::function<void(std::uint64_t fetched)>;
// Called once an entry is complete and checked in the staging tree; an error
// stops the fetch. It runs on the worker, as does the UnpackCheck; both are
// the caller's again once fetch_entries returns.
using EntryDone = std::function<std::error_code(const PlannedEntry& entry)>;

// The archive's bytes fetched already: from its start (the probe's) and its
// tail (the end record's). What a span finds there is not asked for again, so
// a small archive takes one request and a first install little more than the archive.
struct BytesAtHand {
  std::span<const std::byte> head;
  std::span<const std::byte> tail;
  std::uint64_t tail_offset = 0;
};

// The part of a span asked of the server: what the bytes at hand do not hold.
struct RequestedPart {
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // one past the last byte; first == end when nothing is asked
};
RequestedPart requested_part(const FetchSpan& span, const BytesAtHand& at_hand);

Expected<void, UpdateError> fetch_entries(ArchiveSource& source, const std::vector<FetchSpan>& spans,
                                          const std::filesystem::path& staging, const BytesAtHand& at_hand,
                                          const FetchProgress& progress, const EntryDone& done,
                                          zip::UnpackCheck* check = nullptr);

}  // namespace quillmoor::sources::range
