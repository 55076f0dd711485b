#pragma once
// The engine's HTTP(S) client: one GET at a time, the body streamed piece by
// piece as libcurl delivers it. libcurl's defaults stand (certificate checks on,
// no Accept-Encoding, so the body is the file's own bytes); redirects are
// followed, up to 10. Every request names the launcher in its User-Agent. A
// status outside 2xx is an error (carrying the server's Retry-After). A
// transfer ends with Cancelled as soon as the stop signal has no receiver left,
// even while the server is silent. A Session keeps its connection between
// requests, so a series of range requests travels over one connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/proxy.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor::http {

struct ResponseHead {
  long status = 0;
  std::string content_type;  // the Content-Type header, empty when absent
  std::string content_range;
  std::string content_encoding;
  std::string etag;
  std::string last_modified;
  // The exact body length the client knows, or nothing.
  std::optional<std::uint64_t> content_length;
};

struct BodyHandlers {
  // Called once when the body of a 2xx answer begins (or at its end for an
  // empty body), before on_total; an error stops the transfer and becomes its result.
  std::function<Expected<void, UpdateError>(const ResponseHead& head)> on_head;
  // Called once, before the first piece (or at the end for an empty body), with
  // the exact body length the client knows, or 0 when it knows none.
  std::function<void(std::uint64_t total)> on_total;
  // Called for each piece; an error stops the transfer and becomes its result.
  std::function<Expected<void, UpdateError>(std::span<const std::byte> piece)> on_piece;
};

// What a request asks beyond a plain GET.
struct RequestHeaders {
  std::string range;     // "bytes=0-65535"; empty for the whole body
  std::string if_range;  // a validator (ETag or Last-Modified)
  // Accept-Encoding: identity, so that ranges count the file's own bytes.
  bool identity_encoding = false;
};

// Limits a caller adds to those every transfer has (connect and idle time).
struct TransferLimits {
  // The whole transfer, from the connection to the last byte.
  std::optional<std::chrono::milliseconds> whole_transfer;
  // Fewer body bytes than `bytes_per_second` on average over each `period`.
  struct LowSpeed {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds period{0};
  };
  std::optional<LowSpeed> low_speed;
};

// "QuillMoorLauncher/0.1.0 (Linux)".
std::string user_agent();

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // As http::get, over this session's connection when the server kept it open.
  Expected<ResponseHead, UpdateError> get(const std::string& address, const SignalSender& stop,
                                          const BodyHandlers& handlers, const NetworkOptions& options,
                                          const TransferLimits& limits = {}, const RequestHeaders& request = {});

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// Fetches `address` within the limits of `options` and `limits`. Errors: HttpFailed (transfer failure, time
// limit, status outside 2xx), Cancelled, or whatever `on_piece` returned.
Expected<ResponseHead, UpdateError> get(const std::string& address, const SignalSender& stop,
                                        const BodyHandlers& handlers, const NetworkOptions& options,
                                        const TransferLimits& limits = {}, const RequestHeaders& request = {});

// Plain HTTP (loopback only) never leaves this machine, so it takes a proxy
// only on this machine too: a proxy elsewhere would fetch "127.0.0.1" from
// its own host. A route through any other proxy becomes a direct one.
ProxyRoute route_keeping_plain_http_local(ProxyRoute route, const std::string& address);

// "HTTP status 404 Not Found".
std::string status_message(long status, std::string_view reason);

}  // namespace quillmoor::http
