#include "net/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/player_advice.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "platform/sockets.h"

#include "quillmoor/address_for_log.h"
#include "quillmoor/logging.h"
#include "quillmoor/url.h"
#include "text/duration_text.h"
#include "text/size_text.h"
#include "text/whitespace.h"

namespace quillmoor::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kMaxRedirects = 10;
// Upper bound of one wait, so the idle limit is checked even when libcurl has no timer due.
constexpr milliseconds kLongestPoll{1000};

// What arrives here ends up as a program that the launcher starts, so it must
// come unaltered from the server the address names: HTTPS only. Plain HTTP is
// let through to loopback addresses alone (local test and demo servers), where
// nothing on a network can change it; redirects never leave that rule.
struct TransportRule {
  bool allowed = true;
  std::string host;
  const char* protocols = "https";
};

// The URL parser writes an IPv4 host as four decimal numbers, so a name such as
// "127.0.0.1.example" stays a domain and is not taken for a loopback address.
bool is_loopback_ipv4(std::string_view hostname) {
  if (!hostname.starts_with("127.")) return false;
  const auto dots = std::count(hostname.begin(), hostname.end(), '.');
  return dots == 3 && std::all_of(hostname.begin(), hostname.end(),
                                  [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

bool is_loopback(std::string_view hostname) {
  return hostname == "localhost" || hostname == "[::1]" || is_loopback_ipv4(hostname);
}

TransportRule transport_rule(const std::string& address) {
  TransportRule rule;
  auto parsed = url::Url::parse(address);
  if (!parsed) return rule;  // libcurl reports the malformed address itself
  rule.host = parsed->hostname();
  if (parsed->scheme() == "http") {
    rule.allowed = is_loopback(rule.host);
    rule.protocols = "http,https";
  } else if (parsed->scheme() != "https") {
    rule.allowed = false;
  }
  return rule;
}

std::string refusal_text(std::string_view address) {
  return fmt::format("refusing {}: only https is used, or http to this machine", url::address_for_log(address));
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// An easy handle added to a multi handle, taken out again on destruction
// (libcurl wants that before either is cleaned up).
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

UpdateError http_failure(int curl_code, long status, std::string message, long long retry_after_ms = -1) {
  HttpError error{curl_code, status, std::move(message)};
  error.retry_after_ms = retry_after_ms;
  return UpdateError::http(std::move(error));
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// Retry-After as delay-seconds or as an HTTP date; -1 when absent or unreadable.
long long retry_after_ms(const std::string& value) {
  if (value.empty()) return -1;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (value.size() > 9) return std::numeric_limits<long long>::max() / 2;
    return std::stoll(value) * 1000;
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return -1;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return when > now ? static_cast<long long>(when - now) * 1000 : 0;
}

UpdateError multi_failure(CURLMcode code, long status) {
  return UpdateError::http(HttpError{CURLE_OK, status, curl_multi_strerror(code), code});
}

bool global_init_succeeded() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

std::string_view standard_reason(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "HTTP/1.1 404 Not Found" -> "Not Found"; HTTP/2 status lines carry no reason.
std::string reason_of_status_line(std::string_view line) {
  const auto code_start = line.find(' ');
  if (code_start == std::string_view::npos) return {};
  const auto reason_start = line.find(' ', code_start + 1);
  if (reason_start == std::string_view::npos) return {};
  return std::string(text::trim_whitespace(line.substr(reason_start + 1)));
}

// Statuses are checked for HTTP(S) only; the scheme is that of the last redirect.
bool is_http_scheme(CURL* easy) {
  char* scheme = nullptr;
  curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
  if (!scheme) return false;
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "http" || lower == "https";
}

constexpr long kProxyLogin = 407;
constexpr const char* kProxyLoginMessage = "the proxy asks for a login (407)";

struct Transfer {
  CURL* easy = nullptr;
  bool proxied = false;
  const BodyHandlers* handlers = nullptr;
  bool body_started = false;
  std::string reason;
  ResponseHead head;
  std::string retry_after;
  std::optional<UpdateError> stopped_by;
  Clock::time_point last_activity = Clock::now();
  // The low-speed rule's current period and the body bytes received in it.
  Clock::time_point period_start = Clock::now();
  std::uint64_t period_bytes = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The proxy's answer to CONNECT for an HTTPS address; 0 without one.
  long connect_status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
    return code;
  }

  // The proxy could not be reached at all: nothing answered, neither the
  // proxy (to CONNECT) nor a server through it.
  bool proxy_unreachable(CURLcode code) const {
    return proxied && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY) && connect_status() == 0 &&
           status() == 0;
  }

  // The host of the request libcurl was at: the first one, or a redirect's.
  std::string host() const {
    char* address = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &address);
    if (address == nullptr) return {};
    auto parsed = url::Url::parse(address);
    return parsed ? parsed->hostname() : std::string();
  }

  std::optional<std::uint64_t> known_length() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  // A header line of the answer being received; a new status line (after a
  // redirect or an interim answer) starts its headers afresh.
  void take_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      reason = reason_of_status_line(line);
      head = ResponseHead{};
      retry_after.clear();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = lower_case(text::trim_whitespace(line.substr(0, colon)));
    std::string value(text::trim_whitespace(line.substr(colon + 1)));
    if (name == "content-range")
      head.content_range = std::move(value);
    else if (name == "content-encoding")
      head.content_encoding = std::move(value);
    else if (name == "etag")
      head.etag = std::move(value);
    else if (name == "last-modified")
      head.last_modified = std::move(value);
    else if (name == "retry-after")
      retry_after = std::move(value);
  }

  // The body begins: refuse an error status, then show the head and announce the total.
  bool begin_body() {
    body_started = true;
    const long code = status();
    // Only a proxy asks for its own login, whichever way it was chosen (the
    // user's settings, or the environment's on Linux).
    if (code == kProxyLogin) {
      stopped_by = http_failure(0, code, kProxyLoginMessage);
      return false;
    }
    if (is_http_scheme(easy) && (code < 200 || code > 299)) {
      stopped_by = http_failure(0, code, status_message(code, reason), retry_after_ms(retry_after));
      return false;
    }
    head.status = code;
    head.content_length = known_length();
    char* content_type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) head.content_type = content_type;
    if (handlers->on_head) {
      auto accepted = handlers->on_head(head);
      if (!accepted) {
        stopped_by = std::move(accepted).error();
        return false;
      }
    }
    if (handlers->on_total) handlers->on_total(head.content_length.value_or(0));
    return true;
  }

  bool take_piece(const char* data, std::size_t size) {
    last_activity = Clock::now();
    period_bytes += size;
    if (!body_started && !begin_body()) return false;
    if (!handlers->on_piece) return true;
    auto accepted = handlers->on_piece(std::as_bytes(std::span(data, size)));
    if (!accepted) {
      stopped_by = std::move(accepted).error();
      return false;
    }
    return true;
  }

  std::string curl_message(CURLcode code) const {
    if (error_buffer[0] != '\0') return std::string(text::trim_whitespace(error_buffer.data()));
    return curl_easy_strerror(code);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer.last_activity = Clock::now();
  try {
    transfer.take_header(line);
  } catch (const std::bad_alloc&) {
    transfer.stopped_by = UpdateError::io(std::make_error_code(std::errc::not_enough_memory));
    return 0;
  }
  return size * count;
}

// libcurl opens a socket for the first request and for every redirect hop to
// another host; the address it is about to connect to then names that hop. A
// plain HTTP hop to a host other than this machine is refused before a byte goes out.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  char* hop = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &hop);
  try {
    if (hop != nullptr && !transport_rule(hop).allowed) {
      transfer.stopped_by = http_failure(CURLE_UNSUPPORTED_PROTOCOL, 0, refusal_text(hop));
      return CURL_SOCKET_BAD;
    }
  } catch (const std::exception& error) {
    transfer.stopped_by = UpdateError::custom(error.what());
    return CURL_SOCKET_BAD;
  }
  // Not inherited: the game the launcher starts must not keep its connections open.
  return platform::open_uninherited_socket(address->family, address->socktype, address->protocol);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    return transfer.take_piece(data, size * count) ? size * count : 0;
  } catch (const std::bad_alloc&) {
    transfer.stopped_by = UpdateError::io(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::exception& error) {
    transfer.stopped_by = UpdateError::custom(error.what());
  }
  return 0;
}

HeaderList request_header_list(const RequestHeaders& request) {
  curl_slist* list = nullptr;
  const auto add = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) throw std::bad_alloc();
    list = longer;
  };
  try {
    if (!request.range.empty()) add("Range: " + request.range);
    if (!request.if_range.empty()) add("If-Range: " + request.if_range);
    if (request.identity_encoding) add("Accept-Encoding: identity");
  } catch (...) {
    curl_slist_free_all(list);
    throw;
  }
  return HeaderList(list);
}

// Schannel (Windows) checks revocation and fails hard when the revocation
// servers cannot be reached, which some company and school networks block.
// Best effort keeps those players updating; a revoked certificate still fails.
bool tls_is_schannel() {
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  return version != nullptr && version->ssl_version != nullptr &&
         std::string_view(version->ssl_version).find("Schannel") != std::string_view::npos;
}

void configure_proxy(CURL* easy, const ProxyRoute& route, Transfer& transfer) {
  switch (route.kind) {
    case ProxyRoute::Kind::AsLibcurlChooses: return;
    case ProxyRoute::Kind::Direct: curl_easy_setopt(easy, CURLOPT_PROXY, ""); return;
    case ProxyRoute::Kind::Through:
      curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
      // The settings chose this proxy for this address; no_proxy is the environment's, not theirs.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      transfer.proxied = true;
      return;
  }
}

void configure(CURL* easy, const std::string& address, const TransportRule& rule, Transfer& transfer,
               const NetworkOptions& options, curl_slist* headers, const ProxyRoute& route) {
  // A reused handle keeps no option of the previous request.
  curl_easy_reset(easy);
  configure_proxy(easy, route, transfer);
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().c_str());
  if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, rule.protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, rule.protocols);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Worker threads: no SIGALRM for resolver timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  if (tls_is_schannel()) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
}

// The time limits of one transfer, as moments.
struct Deadlines {
  milliseconds idle;
  std::optional<Clock::time_point> whole_transfer;
  milliseconds whole_transfer_limit{0};
  std::optional<TransferLimits::LowSpeed> low_speed;
};

Clock::time_point next_check(const Transfer& transfer, const Deadlines& deadlines) {
  Clock::time_point next = transfer.last_activity + deadlines.idle;
  if (deadlines.whole_transfer) next = std::min(next, *deadlines.whole_transfer);
  if (deadlines.low_speed) next = std::min(next, transfer.period_start + deadlines.low_speed->period);
  return next;
}

milliseconds time_to_next_check(const Transfer& transfer, const Deadlines& deadlines) {
  const auto left = std::chrono::duration_cast<milliseconds>(next_check(transfer, deadlines) - Clock::now());
  return std::clamp(left + milliseconds(1), milliseconds(1), kLongestPoll);
}

bool stalled(const Transfer& transfer, milliseconds idle) { return Clock::now() - transfer.last_activity >= idle; }

// Checked at the end of each period, which then starts again: a transfer is
// judged by its average over a whole period, never by one slow moment.
bool too_slow(Transfer& transfer, const TransferLimits::LowSpeed& rule) {
  const auto now = Clock::now();
  if (now - transfer.period_start < rule.period) return false;
  const auto period_ms = static_cast<std::uint64_t>(rule.period.count());
  if (transfer.period_bytes * 1000 < rule.bytes_per_second * period_ms) return true;
  transfer.period_start = now;
  transfer.period_bytes = 0;
  return false;
}

// What ended a transfer that hit one of the limits, if one did.
std::optional<UpdateError> limit_reached(Transfer& transfer, const Deadlines& deadlines) {
  const auto timed_out = [&transfer](std::string message) {
    return http_failure(CURLE_OPERATION_TIMEDOUT, transfer.status(), std::move(message));
  };
  if (stalled(transfer, deadlines.idle))
    return timed_out("no data received for " + text::duration_text(deadlines.idle));
  if (deadlines.whole_transfer && Clock::now() >= *deadlines.whole_transfer) {
    return timed_out("the request took longer than its limit of " +
                     text::duration_text(deadlines.whole_transfer_limit));
  }
  if (deadlines.low_speed && too_slow(transfer, *deadlines.low_speed)) {
    return timed_out(fmt::format("download stalled: less than {}/s on average over {}",
                                 text::size_text(deadlines.low_speed->bytes_per_second),
                                 text::duration_text(deadlines.low_speed->period)));
  }
  return std::nullopt;
}

// The result of a transfer libcurl has finished.
Expected<ResponseHead, UpdateError> conclude(Transfer& transfer, CURLcode code) {
  if (transfer.stopped_by) return unexpected(std::move(*transfer.stopped_by));
  if (code != CURLE_OK && (transfer.connect_status() == kProxyLogin || transfer.status() == kProxyLogin))
    return unexpected(http_failure(0, kProxyLogin, kProxyLoginMessage));
  if (code != CURLE_OK) {
    return unexpected(
        http_failure(code, transfer.status(), advised_message(code, transfer.curl_message(code), transfer.host())));
  }
  try {
    if (!transfer.body_started && !transfer.begin_body()) return unexpected(std::move(*transfer.stopped_by));
  } catch (const std::exception& error) {
    return unexpected(UpdateError::custom(error.what()));
  }
  return transfer.head;
}

std::optional<CURLcode> finished_code(CURLM* multi) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return std::nullopt;
}

}  // namespace

ProxyRoute route_keeping_plain_http_local(ProxyRoute route, const std::string& address) {
  if (route.kind != ProxyRoute::Kind::Through) return route;
  const auto target = url::Url::parse(address);
  if (!target || target->scheme() != "http") return route;
  const auto proxy = url::Url::parse(route.proxy);
  if (proxy && is_loopback(proxy->hostname())) return route;
  return {ProxyRoute::Kind::Direct, {}};
}

std::string status_message(long status, std::string_view reason) {
  if (reason.empty()) reason = standard_reason(status);
  if (reason.empty()) return fmt::format("HTTP status {}", status);
  return fmt::format("HTTP status {} {}", status, reason);
}

std::string user_agent() {
  return fmt::format("QuillMoorLauncher/{} ({})", QUILLMOOR_VERSION, platform::system_name());
}

struct Session::Handles {
  EasyHandle easy;
  MultiHandle multi;
};

Session::Session() = default;
Session::~Session() = default;

Expected<ResponseHead, UpdateError> get(const std::string& address, const SignalSender& stop,
                                        const BodyHandlers& handlers, const NetworkOptions& options,
                                        const TransferLimits& limits, const RequestHeaders& request) {
  Session session;
  return session.get(address, stop, handlers, options, limits, request);
}

namespace {

// One request over the session's handles, through `route`.
Expected<ResponseHead, UpdateError> get_through(CURL* easy, CURLM* multi, const std::string& address,
                                                const TransportRule& rule, const SignalSender& stop,
                                                const BodyHandlers& handlers, const NetworkOptions& options,
                                                const TransferLimits& limits, const RequestHeaders& request,
                                                const ProxyRoute& route, bool& proxy_unreachable) {
  Transfer transfer;
  transfer.easy = easy;
  transfer.handlers = &handlers;
  const HeaderList headers = request_header_list(request);
  configure(easy, address, rule, transfer, options, headers.get(), route);

  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return unexpected(multi_failure(added, 0));
  }
  Attachment attachment(multi, easy);
  // Declared last so it is gone before the handles are: no wake-up after cleanup.
  SignalSubscription wake_on_cancel = stop.on_receivers_gone([multi] { curl_multi_wakeup(multi); });

  transfer.last_activity = transfer.period_start = Clock::now();
  Deadlines deadlines{options.idle_timeout, std::nullopt, milliseconds(0), limits.low_speed};
  if (limits.whole_transfer) {
    deadlines.whole_transfer = transfer.period_start + *limits.whole_transfer;
    deadlines.whole_transfer_limit = *limits.whole_transfer;
  }
  while (true) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    int running = 0;
    if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      return unexpected(multi_failure(performed, transfer.status()));
    }
    if (auto code = finished_code(multi)) {
      proxy_unreachable = transfer.proxy_unreachable(*code);
      return conclude(transfer, *code);
    }
    if (auto reached = limit_reached(transfer, deadlines)) return unexpected(std::move(*reached));
    const auto wait = time_to_next_check(transfer, deadlines);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace

Expected<ResponseHead, UpdateError> Session::get(const std::string& address, const SignalSender& stop,
                                                 const BodyHandlers& handlers, const NetworkOptions& options,
                                                 const TransferLimits& limits, const RequestHeaders& request) {
  if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
  const TransportRule rule = transport_rule(address);
  if (!rule.allowed) {
    return unexpected(http_failure(CURLE_UNSUPPORTED_PROTOCOL, 0, refusal_text(address)));
  }
  if (!global_init_succeeded()) return unexpected(http_failure(CURLE_FAILED_INIT, 0, "libcurl failed to initialise"));
  if (!handles_) {
    auto made = std::make_unique<Handles>(Handles{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())});
    if (!made->easy || !made->multi)
      return unexpected(http_failure(CURLE_FAILED_INIT, 0, "cannot create the HTTP client"));
    handles_ = std::move(made);
  }
  CURL* easy = handles_->easy.get();
  CURLM* multi = handles_->multi.get();
  const ProxyRoute route = route_keeping_plain_http_local(system_route(address), address);
  bool proxy_unreachable = false;
  auto result =
      get_through(easy, multi, address, rule, stop, handlers, options, limits, request, route, proxy_unreachable);
  if (!proxy_unreachable) return result;
  // A proxy that is down: once, straight to the server, and from then on for this proxy.
  logging::get("core")->warn("the proxy {} does not answer ({}); connecting directly", route.proxy,
                             result ? std::string() : result.error().message());
  note_proxy_down(route.proxy);
  return get_through(easy, multi, address, rule, stop, handlers, options, limits, request,
                     {ProxyRoute::Kind::Direct, {}}, proxy_unreachable);
}

}  // namespace quillmoor::http
