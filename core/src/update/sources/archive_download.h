#pragma once
// The whole-archive download as an object, so that an answer already under
// way can be taken over: when a range request is answered with the whole
// file (200), the range path hands that answer to this download rather than
// asking again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/http.h"
#include "net/retry.h"
#include "quillmoor/anonymous_file.h"
#include "quillmoor/download.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/url.h"

namespace quillmoor::sources {

// The low-speed rule every archive transfer keeps.
http::TransferLimits stall_limits(const NetworkOptions& network);

// The validator a resumed request names in If-Range: a strong ETag, else
// Last-Modified; empty when the answer had neither.
std::string validator_of(const http::ResponseHead& head);

// "bytes 0-99/1000" read; nothing when malformed or not of that form.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

class ArchiveDownload {
 public:
  enum class Announce { Yes, No };
  // Sends UpdateStatus(Download) (unless it went out already), creates the
  // archive file and writes the start line. Its retry pauses come out of
  // `budget`, the update's; `budget` must outlive the download.
  static Expected<ArchiveDownload, UpdateError> begin(const url::Url& address, const EventSender& events,
                                                      const SignalSender& stop, const NetworkOptions& network,
                                                      ArchiveObserver observer, http::RetryBudget& budget,
                                                      Announce announce = Announce::Yes);

  // Takes over an answer of the whole file: its head, then each of its pieces.
  Expected<void, UpdateError> adopt_head(const http::ResponseHead& head);
  Expected<void, UpdateError> take_piece(std::span<const std::byte> piece);

  // Fetches what is still missing by the retry rule; `first` is how the answer
  // adopted so far ended, when there was one. Writes the completion line.
  Expected<AnonymousFile, UpdateError> finish(http::Session& session,
                                              std::optional<Expected<void, UpdateError>> first = std::nullopt);

  std::uint64_t bytes_received() const { return received_; }

 private:
  ArchiveDownload(const url::Url& address, const EventSender& events, const SignalSender& stop,
                  const NetworkOptions& network, ArchiveObserver observer, http::RetryBudget& budget,
                  AnonymousFile file);
  Expected<void, UpdateError> fetch_rest(http::Session& session);
  Expected<void, UpdateError> accept_head(const http::ResponseHead& head, bool resuming);
  Expected<void, UpdateError> start_over();
  bool can_resume() const;
  Expected<void, UpdateError> check_size_cap(std::uint64_t more) const;

  std::string address_;
  const EventSender* events_;
  const SignalSender* stop_;
  const NetworkOptions* network_;
  ArchiveObserver observer_;
  http::RetryBudget* budget_;
  std::optional<AnonymousFile> file_;
  std::string description_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::uint64_t> known_size_;
  std::string validator_;
  std::uint64_t received_ = 0;    // every body byte taken, across restarts
  long status_ = 0;               // of the answer under way
  bool restart_pending_ = false;  // the last answer could not be appended: ask again from the start
};

}  // namespace quillmoor::sources
