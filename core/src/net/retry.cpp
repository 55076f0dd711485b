#include "net/retry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include <curl/curl.h>
#include <fmt/format.h>

#include "quillmoor/logging.h"

namespace quillmoor::http {

namespace {

using std::chrono::milliseconds;

bool transient_curl_code(int code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:        // closed before the announced end
    case CURLE_GOT_NOTHING:         // closed before an answer
    case CURLE_RECV_ERROR:          // reset while receiving
    case CURLE_SEND_ERROR:          // reset while sending
    case CURLE_OPERATION_TIMEDOUT:  // stalled
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

bool network_curl_code(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:  // the TLS handshake
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

milliseconds jittered(milliseconds ceiling) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Both ends are inclusive, and the floor of 0 keeps the range valid for a negative ceiling.
  std::uniform_int_distribution<long long> pick(0, std::max<long long>(ceiling.count(), 0));
  return milliseconds(pick(random));
}

}  // namespace

bool is_transient(const UpdateError& error) {
  const HttpError* http = error.http_error();
  if (http == nullptr) return false;
  // The way to the server ends at a network's sign-in page.
  if (http->web_page) return true;
  if (http->status >= 500 || http->status == 429) return http->curl_code == 0 || transient_curl_code(http->curl_code);
  return http->multi_code == 0 && transient_curl_code(http->curl_code);
}

bool is_network_failure(const UpdateError& error) {
  const HttpError* http = error.http_error();
  if (http == nullptr) return false;
  // The way to the server ends at a network's sign-in page.
  if (http->web_page) return true;
  if (http->status >= 500 || http->status == 429) return http->curl_code == 0 || network_curl_code(http->curl_code);
  return http->multi_code == 0 && network_curl_code(http->curl_code);
}

milliseconds retry_delay(const UpdateError& error, int failures, const RetryPolicy& policy) {
  if (const HttpError* http = error.http_error(); http != nullptr && http->retry_after_ms >= 0)
    return std::min(milliseconds(http->retry_after_ms), policy.retry_after_cap);
  // The third failure doubles twice, so a 500 ms base gives a ceiling of 2000 ms, if the cap
  // allows. The clamp keeps the shift in range.
  const int doublings = std::clamp(failures - 1, 0, 30);
  const milliseconds ceiling = std::min<milliseconds>(policy.backoff_cap, policy.backoff_base * (1LL << doublings));
  return jittered(ceiling);
}

bool pause_unless_stopped(const SignalSender& stop, milliseconds delay) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };
  auto wake = std::make_shared<Wake>();
  // The callback shares ownership of Wake, so the state lives as long as the callback does.
  const SignalSubscription on_stop = stop.on_receivers_gone([wake] {
    std::lock_guard lock(wake->mutex);
    wake->stopped = true;
    wake->changed.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  // The predicate catches a stop that came before the wait and ignores spurious wakeups.
  wake->changed.wait_for(lock, delay, [&] { return wake->stopped; });
  return !wake->stopped && !stop_requested(stop);
}

bool RetryBudget::spend(milliseconds delay) {
  // A delay equal to what is left is still granted.
  if (delay > left_) return false;
  left_ -= delay;
  return true;
}

bool budget_allows(RetryBudget* budget, std::string_view what, const UpdateError& error, milliseconds delay) {
  if (budget == nullptr || budget->spend(delay)) return true;
  logging::get("core")->warn(
      "{} failed ({}), not tried again: a pause of {} ms is more than the {} ms left of the update's retry budget",
      what, error.message(), delay.count(), budget->left().count());
  return false;
}

bool deadline_allows(const std::optional<Deadline>& deadline, std::string_view what, const UpdateError& error,
                     milliseconds delay) {
  if (!deadline || std::chrono::steady_clock::now() + delay < *deadline) return true;
  logging::get("core")->warn(
      "{} failed ({}), not tried again: a pause of {} ms would end past the request's time limit", what,
      error.message(), delay.count());
  return false;
}

void log_retry(std::string_view what, const UpdateError& error, int failures, milliseconds delay) {
  logging::get("core")->warn("{} failed ({}), try {} of the retry rule in {} ms", what, error.message(), failures + 1,
                             delay.count());
}

}  // namespace quillmoor::http
