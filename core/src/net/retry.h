#pragma once
// The rule for trying a transfer again. A transfer that broke for a reason
// that may pass (the connection reset or closed early, a stall, a 5xx or a
// 429) is tried again after a pause: the server's Retry-After when it gave one
// (at most RetryPolicy::retry_after_cap), else exponential backoff with full
// jitter. The pause ends at once when the update is to stop. An update's
// archive requests draw their pauses from one RetryBudget, so that many
// requests, each failing once, cannot add pause upon pause without end.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor::http {

// The failure may pass if the transfer is tried again.
bool is_transient(const UpdateError& error);

// The failure lies with the way to the server, not with what it sent: no
// connection, a name or proxy not found, a time-out, the TLS handshake, a
// connection that broke, a 5xx or 429, a network's sign-in page in place of
// what was asked for.
bool is_network_failure(const UpdateError& error);

// The pause before try number `failures` + 1, after `failures` failed tries.
std::chrono::milliseconds retry_delay(const UpdateError& error, int failures, const RetryPolicy& policy);

// Sleeps for `delay`; false as soon as `stop` has no receiver left.
bool pause_unless_stopped(const SignalSender& stop, std::chrono::milliseconds delay);

// The retry pauses one update may still take (RetryPolicy::update_wait_budget),
// shared by its archive requests, which run one after another on one thread.
// A pause longer than what is left is not taken: the failure is final.
class RetryBudget {
 public:
  explicit RetryBudget(std::chrono::milliseconds total) : left_(total) {}
  // Takes `delay` from the budget; false, and nothing taken, when less is left.
  bool spend(std::chrono::milliseconds delay);
  std::chrono::milliseconds left() const { return left_; }

 private:
  std::chrono::milliseconds left_;
};

// The moment by which a request, every try and pause included, is over.
using Deadline = std::chrono::steady_clock::time_point;

// Runs `attempt` until it succeeds, fails for good, or the policy's tries are
// used up (or `budget`'s pauses, when given; or a pause would end past
// `deadline`, when given); each retry is written to the log with `what` and
// the reason.
template <class T>
Expected<T, UpdateError> with_retries(std::string_view what, const SignalSender& stop, const RetryPolicy& policy,
                                      const std::function<Expected<T, UpdateError>()>& attempt,
                                      RetryBudget* budget = nullptr, std::optional<Deadline> deadline = std::nullopt);

// Writes the retry's log line; shared by every instantiation.
void log_retry(std::string_view what, const UpdateError& error, int failures, std::chrono::milliseconds delay);

// Whether the pause before the next try fits in `budget` (always without one);
// when it does not, writes why the failure is final.
bool budget_allows(RetryBudget* budget, std::string_view what, const UpdateError& error,
                   std::chrono::milliseconds delay);

// Whether the pause before the next try ends before `deadline` (always
// without one); when it does not, writes why the failure is final.
bool deadline_allows(const std::optional<Deadline>& deadline, std::string_view what, const UpdateError& error,
                     std::chrono::milliseconds delay);

template <class T>
Expected<T, UpdateError> with_retries(std::string_view what, const SignalSender& stop, const RetryPolicy& policy,
                                      const std::function<Expected<T, UpdateError>()>& attempt, RetryBudget* budget,
                                      std::optional<Deadline> deadline) {
  for (int failures = 0;; ++failures) {
    auto outcome = attempt();
    if (outcome || !is_transient(outcome.error()) || failures + 1 >= policy.tries) return outcome;
    const auto delay = retry_delay(outcome.error(), failures + 1, policy);
    if (!deadline_allows(deadline, what, outcome.error(), delay)) return outcome;
    if (!budget_allows(budget, what, outcome.error(), delay)) return outcome;
    log_retry(what, outcome.error(), failures + 1, delay);
    if (!pause_unless_stopped(stop, delay)) return unexpected(UpdateError::cancelled());
  }
}

}  // namespace quillmoor::http
