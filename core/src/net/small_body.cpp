#include "net/small_body.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>

#include <curl/curl.h>

#include "net/retry.h"

namespace quillmoor::http {

namespace {

using Clock = std::chrono::steady_clock;

// A try's limits: the request's own, the whole transfer cut to what is left
// before the deadline (rounded up, so that a try the deadline ends ends at it).
std::optional<TransferLimits> limits_of_try(const SmallBodyRequest& request) {
  if (!request.deadline) return request.limits;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline->at - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  TransferLimits limits = request.limits;
  limits.whole_transfer = limits.whole_transfer ? std::min(*limits.whole_transfer, left) : left;
  return limits;
}

bool ran_into_deadline(const SmallBodyRequest& request, const UpdateError& error) {
  const HttpError* http = error.http_error();
  return request.deadline && http != nullptr && http->curl_code == CURLE_OPERATION_TIMEDOUT &&
         Clock::now() >= request.deadline->at;
}

}  // namespace

Expected<SmallBody, UpdateError> get_small_body(const std::string& address, const SmallBodyRequest& request,
                                                const SignalSender& stop, const NetworkOptions& network) {
  const std::function<Expected<SmallBody, UpdateError>()> attempt = [&]() -> Expected<SmallBody, UpdateError> {
    const auto limits = limits_of_try(request);
    if (!limits) return unexpected(request.deadline->passed);
    SmallBody answer;
    bool announced_too_large = false;
    BodyHandlers handlers;
    handlers.on_total = [&](std::uint64_t total) { announced_too_large = total > request.limit; };
    handlers.on_piece = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
      if (announced_too_large || piece.size() > request.limit - answer.body.size())
        return unexpected(request.too_large);
      answer.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    auto head = get(address, stop, handlers, network, *limits);
    if (!head && ran_into_deadline(request, head.error())) return unexpected(request.deadline->passed);
    if (!head) return unexpected(std::move(head).error());
    answer.content_type = std::move(head->content_type);
    return answer;
  };
  const auto deadline = request.deadline ? std::optional<Deadline>(request.deadline->at) : std::nullopt;
  return with_retries<SmallBody>(request.what, stop, network.retry, attempt, nullptr, deadline);
}

}  // namespace quillmoor::http
