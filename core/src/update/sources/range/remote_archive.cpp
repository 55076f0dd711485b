#include "update/sources/range/remote_archive.h"

#include <fmt/format.h>

#include "net/player_advice.h"
#include "net/retry.h"
#include "quillmoor/logging.h"

namespace quillmoor::sources::range {

namespace {

std::string range_text(std::uint64_t first, std::uint64_t last) { return fmt::format("bytes={}-{}", first, last); }

bool is_multipart(const http::ResponseHead& head) {
  return head.content_type.starts_with("multipart/") || head.content_type.starts_with("Multipart/");
}

bool is_identity(const http::ResponseHead& head) {
  return head.content_encoding.empty() || head.content_encoding == "identity";
}

// A range answer is read up to its length and no further: a server that sends
// more (without a Content-Length, or chunked) would otherwise be buffered
// without end. Its transfer ends at the first byte too many.
constexpr std::string_view kSentMoreThanAsked = "the server sent more than the range asked";

}  // namespace

UpdateError RemoteArchive::give_way(std::string reason, bool archive_changed) {
  if (!fallback_) {
    fallback_.emplace();
    fallback_->reason = std::move(reason);
    fallback_->archive_changed = archive_changed;
  }
  return UpdateError::custom("the range path gives way: " + fallback_->reason);
}

Expected<void, UpdateError> RemoteArchive::check_range_head(const http::ResponseHead& head, std::uint64_t first,
                                                            std::uint64_t last) {
  // After the probe, a 200 to If-Range means the file is no longer the one probed.
  if (head.status == 200 && size_ != 0)
    return unexpected(give_way("the archive changed on the server during the update", true));
  if (head.status == 200) return unexpected(give_way("the server answered 200 to a range request"));
  if (head.status != 206)
    return unexpected(give_way(fmt::format("the server answered {} to a range request", head.status)));
  if (http::is_web_page(head.content_type, {})) return unexpected(http::web_page_instead_of("the game files", 206));
  if (is_multipart(head)) return unexpected(give_way("the server answered a range request with several parts"));
  if (!is_identity(head))
    return unexpected(give_way(fmt::format("the server encoded a range ({})", head.content_encoding)));
  const auto range = parse_content_range(head.content_range);
  if (!range) return unexpected(give_way("the server's answer to a range request has no usable Content-Range"));
  if (size_ != 0) {
    if (range->total != size_ || (!validator_.empty() && validator_of(head) != validator_))
      return unexpected(give_way("the archive changed on the server during the update", true));
  }
  if (range->first != first || range->last != std::min(last, range->total - 1) ||
      (head.content_length && *head.content_length != range->last - range->first + 1))
    return unexpected(give_way("the server answered a range request with other bytes than asked"));
  return {};
}

Expected<void, UpdateError> RemoteArchive::probe(
    std::uint64_t length, const RangeSink& sink,
    const std::function<Expected<sources::ArchiveDownload, UpdateError>()>& begin_whole) {
  std::optional<sources::ArchiveDownload> whole;
  std::uint64_t answered = 0;  // the length of the range the 206 answers
  std::uint64_t taken = 0;
  http::RequestHeaders request{range_text(0, length - 1), "", true};
  http::BodyHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) -> Expected<void, UpdateError> {
    if (head.status == 200 && is_identity(head)) {
      auto begun = begin_whole();
      if (!begun) return unexpected(std::move(begun).error());
      whole.emplace(std::move(*begun));
      return whole->adopt_head(head);
    }
    if (auto checked = check_range_head(head, 0, length - 1); !checked) return checked;
    const auto range = parse_content_range(head.content_range);
    size_ = range->total;
    answered = range->last - range->first + 1;
    validator_ = validator_of(head);
    return {};
  };
  handlers.on_piece = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    received_ += piece.size();
    if (whole) return whole->take_piece(piece);
    if (piece.size() > answered - taken) return unexpected(give_way(std::string(kSentMoreThanAsked)));
    // The probe's range starts the archive: a ZIP file, never a web page.
    if (taken == 0 && http::is_web_page({}, piece)) return unexpected(http::web_page_instead_of("the game files", 206));
    taken += piece.size();
    return sink(piece);
  };
  auto head = session_.get(address_, *stop_, handlers, *network_, stall_limits(*network_), request);
  if (whole) {
    give_way("the server answered 200 to a range request");
    fallback_->download = std::move(whole);
    if (head)
      fallback_->download_outcome.emplace();
    else
      fallback_->download_outcome.emplace(unexpected(std::move(head).error()));
    return unexpected(UpdateError::custom("the range path gives way: " + fallback_->reason));
  }
  if (!head) {
    const HttpError* http = head.error().http_error();
    if (!fallback_ && http != nullptr && http->curl_code == 0 && !http::is_transient(head.error()))
      return unexpected(give_way(fmt::format("the server answered {} to a range request", http->status)));
    return unexpected(std::move(head).error());
  }
  return {};
}

Expected<void, UpdateError> RemoteArchive::read_once(std::uint64_t offset, std::uint64_t length, const RangeSink& sink,
                                                     std::uint64_t& delivered) {
  const std::uint64_t first = offset + delivered;
  const std::uint64_t last = offset + length - 1;
  http::RequestHeaders request{range_text(first, last), validator_, true};
  http::BodyHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) { return check_range_head(head, first, last); };
  handlers.on_piece = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    received_ += piece.size();
    if (piece.size() > length - delivered) return unexpected(give_way(std::string(kSentMoreThanAsked)));
    delivered += piece.size();
    return sink(piece);
  };
  auto head = session_.get(address_, *stop_, handlers, *network_, stall_limits(*network_), request);
  if (!head) {
    const HttpError* http = head.error().http_error();
    if (!fallback_ && http != nullptr && http->curl_code == 0 && !http::is_transient(head.error()))
      return unexpected(give_way(fmt::format("the server answered {} to a range request", http->status)));
    return unexpected(std::move(head).error());
  }
  if (delivered != length) return unexpected(give_way("the server's range answer ended early"));
  return {};
}

Expected<void, UpdateError> RemoteArchive::read(std::uint64_t offset, std::uint64_t length, const RangeSink& sink) {
  if (length == 0) return {};
  std::uint64_t delivered = 0;
  const std::function<Expected<void, UpdateError>()> attempt = [&] {
    return read_once(offset, length, sink, delivered);
  };
  return http::with_retries<void>("a range of the archive", *stop_, network_->retry, attempt, budget_);
}

}  // namespace quillmoor::sources::range
