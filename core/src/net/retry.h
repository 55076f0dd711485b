#pragma once
// The rule for trying a transfer again. A transfer that broke for a reason
// that may pass (the connection reset or closed early, a stall, a 5xx or a
// 429) is tried again after a pause: the server's Retry-After when it gave one
// (at most RetryPolicy::retry_after_cap), else exponential backoff with full
// jitter. The pause ends at once when the update is to stop.

#include <chrono>
#include <functional>
#include <string_view>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor::http {

// The failure may pass if the transfer is tried again.
bool is_transient(const UpdateError& error);

// The pause before try number `failures` + 1, after `failures` failed tries.
std::chrono::milliseconds retry_delay(const UpdateError& error, int failures, const RetryPolicy& policy);

// Sleeps for `delay`; false as soon as `stop` has no receiver left.
bool pause_unless_stopped(const SignalSender& stop, std::chrono::milliseconds delay);

// Runs `attempt` until it succeeds, fails for good, or the policy's tries are
// used up; each retry is written to the log with `what` and the reason.
template <class T>
Expected<T, UpdateError> with_retries(std::string_view what, const SignalSender& stop, const RetryPolicy& policy,
                                      const std::function<Expected<T, UpdateError>()>& attempt);

// Writes the retry's log line; shared by every instantiation.
void log_retry(std::string_view what, const UpdateError& error, int failures, std::chrono::milliseconds delay);

template <class T>
Expected<T, UpdateError> with_retries(std::string_view what, const SignalSender& stop, const RetryPolicy& policy,
                                      const std::function<Expected<T, UpdateError>()>& attempt) {
  for (int failures = 0;; ++failures) {
    auto outcome = attempt();
    if (outcome || !is_transient(outcome.error()) || failures + 1 >= policy.tries) return outcome;
    const auto delay = retry_delay(outcome.error(), failures + 1, policy);
    log_retry(what, outcome.error(), failures + 1, delay);
    if (!pause_unless_stopped(stop, delay)) return unexpected(UpdateError::cancelled());
  }
}

}  // namespace quillmoor::http
