#include "net/small_body.h"

#include <functional>
#include <span>

#include "net/retry.h"

namespace quillmoor::http {

Expected<SmallBody, UpdateError> get_small_body(const std::string& address, const SmallBodyRequest& request,
                                                const SignalSender& stop, const NetworkOptions& network) {
  const std::function<Expected<SmallBody, UpdateError>()> attempt = [&]() -> Expected<SmallBody, UpdateError> {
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
    auto head = get(address, stop, handlers, network, request.limits);
    if (!head) return unexpected(std::move(head).error());
    answer.content_type = std::move(head->content_type);
    return answer;
  };
  return with_retries<SmallBody>(request.what, stop, network.retry, attempt);
}

}  // namespace quillmoor::http
