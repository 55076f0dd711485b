#pragma once
// A small answer read whole into memory (a version document, a signed
// manifest, its signature), with a cap on its size and the retry rule.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor::http {

struct SmallBody {
  std::string body;
  std::string content_type;  // empty when the answer had none
};

struct SmallBodyRequest {
  // The answer's largest size: past it, or announced past it, the transfer
  // stops at once and fails with `too_large`.
  std::uint64_t limit = 0;
  UpdateError too_large;
  // Names the request in the retry's log lines.
  std::string_view what;
  TransferLimits limits;
  // The request as a whole, every try and pause included, is over by `at`:
  // each try has only the time left, a pause that would end later is not
  // taken, and a try that runs into `at` fails with `passed`.
  struct AnswerBy {
    std::chrono::steady_clock::time_point at;
    UpdateError passed;
  };
  std::optional<AnswerBy> deadline;
};

// Each try starts from nothing: the retry rule asks for the whole answer again.
Expected<SmallBody, UpdateError> get_small_body(const std::string& address, const SmallBodyRequest& request,
                                                const SignalSender& stop, const NetworkOptions& network);

}  // namespace quillmoor::http
