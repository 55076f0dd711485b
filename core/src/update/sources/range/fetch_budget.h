#pragma once
// Whether fetching by ranges is still worth it once the plan is known. Each
// range costs a request, with its round trip and its share of retries; a plan
// of very many ranges, or one that asks for most of the archive anyway, costs
// more than the whole archive fetched as one. Then the whole-archive path
// takes over at once, before a single range is asked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/sources/range/entry_fetch.h"

namespace quillmoor::sources::range {

// The most range requests an update makes: beyond them, one request for the whole archive is cheaper.
inline constexpr std::size_t kMostRangeRequests = 1000;
// The largest share of the archive (in percent) fetched by ranges in more than
// one request: beyond it, the bytes saved no longer pay for the requests. A
// plan that takes one request (a first install: one span from the first
// entry to the directory) stays on ranges, where it inflates as it arrives
// and resumes in a later run; the whole-archive path does neither.
inline constexpr std::uint64_t kMostFetchedPercent = 80;

// What the spans still ask of the server (the bytes at hand left out).
struct FetchCost {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;
};
FetchCost fetch_cost(const std::vector<FetchSpan>& spans, const BytesAtHand& at_hand);

// Why the whole archive is the better source for this plan, or nothing when
// the ranges are: "fetching by ranges would take 1204 requests, more than 1000".
std::optional<std::string> reason_for_whole_archive(const std::vector<FetchSpan>& spans, const BytesAtHand& at_hand,
                                                    std::uint64_t archive_size);

}  // namespace quillmoor::sources::range
