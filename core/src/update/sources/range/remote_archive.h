#pragma once
// The build archive on the server, read by single absolute byte ranges over
// one connection. The probe learns the archive's size from Content-Range and
// its validator (a strong ETag, else Last-Modified); every later request
// names that validator in If-Range and asks for the file's own bytes
// (Accept-Encoding: identity), and takes no byte past the range it answers.
// Any answer that is not a well-formed 206 of the same file, or that goes on
// past its range, ends the range path: `fallback()` then says why, and whether
// the file changed on the server. A probe answered with the whole file (200)
// becomes the whole-archive download at once, so nothing is asked twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "net/http.h"
#include "net/retry.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "update/sources/archive_download.h"
#include "update/sources/range/archive_source.h"

namespace quillmoor::sources::range {

class RemoteArchive final : public ArchiveSource {
 public:
  // Retry pauses come out of `budget`, the update's, which must outlive this.
  RemoteArchive(std::string address, const SignalSender& stop, const NetworkOptions& network, http::RetryBudget& budget)
      : address_(std::move(address)), stop_(&stop), network_(&network), budget_(&budget) {}

  // Asks for the first `length` bytes. On a 206 the archive's size and
  // validator are known and the bytes are handed to `sink`. On a 200 the body
  // goes to a whole-archive download begun with `begin_whole`.
  Expected<void, UpdateError> probe(
      std::uint64_t length, const RangeSink& sink,
      const std::function<Expected<sources::ArchiveDownload, UpdateError>()>& begin_whole);

  // Reads [offset, offset + length) into `sink`, by the retry rule: a broken
  // transfer goes on from the next byte `sink` has not had.
  Expected<void, UpdateError> read(std::uint64_t offset, std::uint64_t length, const RangeSink& sink) override;

  std::uint64_t size() const override { return size_; }
  const std::string& validator() const override { return validator_; }
  const std::string& address() const override { return address_; }
  http::RetryBudget& retry_budget() const { return *budget_; }
  // Body bytes received over every request.
  std::uint64_t bytes_received() const override { return received_; }

  // Set when the range path is to give way; its error was only the signal.
  std::optional<Fallback>& fallback() override { return fallback_; }

 private:
  Expected<void, UpdateError> read_once(std::uint64_t offset, std::uint64_t length, const RangeSink& sink,
                                        std::uint64_t& delivered);
  Expected<void, UpdateError> check_range_head(const http::ResponseHead& head, std::uint64_t first, std::uint64_t last);
  UpdateError give_way(std::string reason, bool archive_changed = false);

  std::string address_;
  const SignalSender* stop_;
  const NetworkOptions* network_;
  http::RetryBudget* budget_;
  http::Session session_;
  std::uint64_t size_ = 0;
  std::string validator_;
  std::uint64_t received_ = 0;
  std::optional<Fallback> fallback_;
};

}  // namespace quillmoor::sources::range
