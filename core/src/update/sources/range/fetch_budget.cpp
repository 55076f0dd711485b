#include "update/sources/range/fetch_budget.h"

#include <fmt/format.h>

#include "update/zip/byte_counts.h"

namespace quillmoor::sources::range {

FetchCost fetch_cost(const std::vector<FetchSpan>& spans, const BytesAtHand& at_hand) {
  FetchCost cost;
  for (const FetchSpan& span : spans) {
    const RequestedPart asked = requested_part(span, at_hand);
    if (asked.end == asked.first) continue;
    ++cost.requests;
    cost.bytes = zip::saturating_add(cost.bytes, asked.end - asked.first);
  }
  return cost;
}

std::optional<std::string> reason_for_whole_archive(const std::vector<FetchSpan>& spans, const BytesAtHand& at_hand,
                                                    std::uint64_t archive_size) {
  const FetchCost cost = fetch_cost(spans, at_hand);
  if (cost.requests > kMostRangeRequests)
    return fmt::format("fetching by ranges would take {} requests, more than {}", cost.requests, kMostRangeRequests);
  if (archive_size == 0 || cost.requests <= 1) return std::nullopt;
  const double percent = 100.0 * static_cast<double>(cost.bytes) / static_cast<double>(archive_size);
  if (percent > static_cast<double>(kMostFetchedPercent))
    return fmt::format("fetching by ranges would take {:.1f} % of the archive, more than {} %", percent,
                       kMostFetchedPercent);
  return std::nullopt;
}

}  // namespace quillmoor::sources::range
