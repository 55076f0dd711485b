#include "update/sources/archive_download.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/player_advice.h"
#include "net/retry.h"
#include "platform/files.h"
#include "quillmoor/address_for_log.h"
#include "quillmoor/logging.h"
#include "update/install/disk_space.h"

namespace quillmoor::sources {

namespace {

constexpr std::string_view kGameFiles = "the game files";

std::string describe(const AnonymousFile& file) {
  return fmt::format("File {{ handle: {}, path: \"{}\" }}", file.native_handle(), platform::path_to_utf8(file.path()));
}

bool read_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A body larger than the archive can be: the answer is damaged or hostile,
// and asking again would not mend it.
UpdateError oversized_answer(long status, std::string_view what) {
  return UpdateError::http(
      HttpError{CURLE_FILESIZE_EXCEEDED, status, fmt::format("damaged answer: the server sent more than {}", what)});
}

// An answer to a resumed request that cannot be appended: the download starts over.
UpdateError start_over_error(long status, std::string message) {
  return UpdateError::http(HttpError{CURLE_RANGE_ERROR, status, std::move(message)});
}

}  // namespace

http::TransferLimits stall_limits(const NetworkOptions& network) {
  // A server that drips a byte now and then never trips the idle limit.
  http::TransferLimits limits;
  limits.low_speed = http::TransferLimits::LowSpeed{network.stall_bytes_per_second, network.stall_period};
  return limits;
}

std::string validator_of(const http::ResponseHead& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.last_modified;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange range;
  if (!read_number(value.substr(0, dash), range.first) ||
      !read_number(value.substr(dash + 1, slash - dash - 1), range.last) ||
      !read_number(value.substr(slash + 1), range.total))
    return std::nullopt;
  if (range.first > range.last || range.last >= range.total) return std::nullopt;
  return range;
}

ArchiveDownload::ArchiveDownload(const url::Url& address, const EventSender& events, const SignalSender& stop,
                                 const NetworkOptions& network, ArchiveObserver observer, http::RetryBudget& budget,
                                 AnonymousFile file)
    : address_(address.href()),
      events_(&events),
      stop_(&stop),
      network_(&network),
      observer_(std::move(observer)),
      budget_(&budget),
      file_(std::move(file)),
      description_(describe(*file_)) {}

Expected<ArchiveDownload, UpdateError> ArchiveDownload::begin(const url::Url& address, const EventSender& events,
                                                              const SignalSender& stop, const NetworkOptions& network,
                                                              ArchiveObserver observer, http::RetryBudget& budget,
                                                              Announce announce) {
  if (announce == Announce::Yes) events.send(UpdateStatus{UpdateStage::Download});
  auto created = AnonymousFile::create();
  if (!created) return unexpected(UpdateError::io(created.error()));
  ArchiveDownload download(address, events, stop, network, std::move(observer), budget, std::move(*created));
  logging::get("core")->info("start download archive to: {} {}", url::address_for_log(download.address_),
                             download.description_);
  return download;
}

Expected<void, UpdateError> ArchiveDownload::adopt_head(const http::ResponseHead& head) {
  return accept_head(head, false);
}

// A body is taken up to the archive's signed size, else up to the size its
// answer declared (Content-Length, or the total of a resumed range), and no
// further: a chunked or close-delimited body could otherwise go on without end.
Expected<void, UpdateError> ArchiveDownload::check_size_cap(std::uint64_t more) const {
  if (const auto& cap = observer_.signed_size) {
    if (more > *cap - std::min(done_, *cap))
      return unexpected(oversized_answer(status_, fmt::format("the archive's signed size of {} bytes", *cap)));
  } else if (known_size_ && more > *known_size_ - std::min(done_, *known_size_)) {
    return unexpected(oversized_answer(status_, fmt::format("the archive size it declared, {} bytes", *known_size_)));
  }
  return {};
}

Expected<void, UpdateError> ArchiveDownload::take_piece(std::span<const std::byte> piece) {
  if (auto capped = check_size_cap(piece.size()); !capped) return capped;
  if (done_ == 0 && http::is_web_page({}, piece)) return unexpected(http::web_page_instead_of(kGameFiles, status_));
  if (std::error_code error = file_->write_all(piece))
    return unexpected(install::when_disk_full(UpdateError::io(error), file_->path().parent_path()));
  if (observer_.piece) observer_.piece(piece);
  done_ += piece.size();
  received_ += piece.size();
  events_->send(UpdateProgress{progress_ratio(done_, total_), DownloadedBytes{done_, known_size_}});
  if (stop_requested(*stop_)) return unexpected(UpdateError::cancelled());
  return {};
}

// A fresh answer sets the size and the validator; a resumed one must continue
// exactly where the file ends, of the same file.
Expected<void, UpdateError> ArchiveDownload::accept_head(const http::ResponseHead& head, bool resuming) {
  status_ = head.status;
  if (resuming) {
    if (head.status == 206) {
      const auto range = parse_content_range(head.content_range);
      if (range && range->first == done_ && range->total == known_size_ && range->last + 1 == range->total &&
          head.content_encoding.empty())
        return {};
      if (auto restarted = start_over(); !restarted) return restarted;
      restart_pending_ = true;
      return unexpected(start_over_error(head.status, "the server answered the resumed download with another range"));
    }
    logging::get("core")->info("whole-archive download starts over: the server answered {} to the resumed request",
                               head.status);
    if (auto restarted = start_over(); !restarted) return restarted;
  }
  if (http::is_web_page(head.content_type, {})) return unexpected(http::web_page_instead_of(kGameFiles, head.status));
  known_size_ = head.content_length;
  total_ = head.content_length.value_or(0);
  if (observer_.signed_size && known_size_ && *known_size_ > *observer_.signed_size)
    return unexpected(
        oversized_answer(status_, fmt::format("the archive's signed size of {} bytes", *observer_.signed_size)));
  if (auto room = install::ensure_disk_space(file_->path().parent_path(), total_); !room) return room;
  validator_ = head.status == 200 && head.content_encoding.empty() ? validator_of(head) : std::string();
  return {};
}

Expected<void, UpdateError> ArchiveDownload::start_over() {
  auto created = AnonymousFile::create();
  if (!created) return unexpected(UpdateError::io(created.error()));
  file_.reset();
  file_.emplace(std::move(*created));
  description_ = describe(*file_);
  done_ = 0;
  if (observer_.restart) observer_.restart();
  return {};
}

bool ArchiveDownload::can_resume() const {
  return done_ > 0 && !validator_.empty() && known_size_ && done_ < *known_size_;
}

Expected<void, UpdateError> ArchiveDownload::fetch_rest(http::Session& session) {
  const bool resuming = can_resume();
  if (!resuming && done_ > 0) {
    if (auto restarted = start_over(); !restarted) return restarted;
  }
  http::RequestHeaders request;
  if (resuming) {
    request.range = fmt::format("bytes={}-", done_);
    request.if_range = validator_;
    request.identity_encoding = true;
  }
  http::BodyHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) { return accept_head(head, resuming); };
  handlers.on_piece = [&](std::span<const std::byte> piece) { return take_piece(piece); };
  auto head = session.get(address_, *stop_, handlers, *network_, stall_limits(*network_), request);
  if (!head) {
    // A 416 to a resumed request: the file is not the one the first part came from.
    const HttpError* http = head.error().http_error();
    if (resuming && http != nullptr && http->status == 416) {
      if (auto restarted = start_over(); !restarted) return restarted;
      restart_pending_ = true;
      return unexpected(start_over_error(416, "the server refused the resumed range (416)"));
    }
    return unexpected(std::move(head).error());
  }
  return {};
}

Expected<AnonymousFile, UpdateError> ArchiveDownload::finish(http::Session& session,
                                                             std::optional<Expected<void, UpdateError>> first) {
  const RetryPolicy& policy = network_->retry;
  int failures = 0;
  std::optional<UpdateError> failure;
  if (first) {
    if (*first)
      failure.reset();
    else
      failure = std::move(*first).error();
    if (failure) failures = 1;
  }
  if (!first || failure) {
    while (true) {
      if (failure) {
        const bool starts_over = std::exchange(restart_pending_, false);
        if ((!starts_over && !http::is_transient(*failure)) || failures >= policy.tries)
          return unexpected(std::move(*failure));
        const auto delay = starts_over ? std::chrono::milliseconds(0) : http::retry_delay(*failure, failures, policy);
        if (!http::budget_allows(budget_, "the archive's download", *failure, delay))
          return unexpected(std::move(*failure));
        http::log_retry("the archive's download", *failure, failures, delay);
        if (!http::pause_unless_stopped(*stop_, delay)) return unexpected(UpdateError::cancelled());
      }
      auto fetched = fetch_rest(session);
      if (fetched) break;
      failure = std::move(fetched).error();
      ++failures;
    }
  }
  logging::get("core")->info("complete download archive to: {} {}b", description_, done_);
  return std::move(*file_);
}

}  // namespace quillmoor::sources

namespace quillmoor {

Expected<AnonymousFile, UpdateError> download_archive(const url::Url& address, const EventSender& events,
                                                      const SignalSender& stop, const NetworkOptions& network,
                                                      const ArchiveObserver& observer) {
  http::RetryBudget budget(network.retry.update_wait_budget);
  auto download = sources::ArchiveDownload::begin(address, events, stop, network, observer, budget);
  if (!download) return unexpected(std::move(download).error());
  http::Session session;
  return download->finish(session);
}

}  // namespace quillmoor
