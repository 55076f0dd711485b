#pragma once
// Which proxy a request takes. On Windows the user's settings decide, for each
// address: a fixed proxy with its bypass list, or automatic configuration
// (auto-detect, a PAC file); libcurl gets the answer per request. With no
// proxy set, and on Linux, libcurl is left as it is (it reads the
// environment's proxies itself).

#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.h"

namespace quillmoor::http {

struct ProxyRoute {
  enum class Kind { AsLibcurlChooses, Direct, Through };
  Kind kind = Kind::AsLibcurlChooses;
  std::string proxy;  // "http://host:port" when Through
  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// The proxy of `list` for a URL of `scheme` ("http", "https"): a list is
// either one "host:port" for every scheme or "http=host:port;https=host:port".
// As libcurl's proxy address ("http://host:port"); nothing when the list names
// none for the scheme.
std::optional<std::string> proxy_from_list(std::string_view list, std::string_view scheme);

// Whether `hostname` (with `port`, "" for the scheme's own) is in the bypass
// list: entries separated by ';', ',' or white space, '*' matching any run of
// characters, case ignored, an entry's "scheme://" ignored and its ":port"
// compared; "<local>" names every host without a dot.
bool bypasses(std::string_view list, std::string_view hostname, std::string_view port);

// The route for `address` under `settings`; `automatic` is what automatic
// configuration gave for it (nothing when it could not say).
ProxyRoute route_for(const std::string& address, const platform::ProxySettings& settings,
                     const std::optional<platform::AutomaticProxy>& automatic);

// The route for `address` under the user's settings, read once per process;
// automatic configuration's answers are kept per scheme, host and port. A
// proxy noted down goes direct from then on.
ProxyRoute system_route(const std::string& address);
void note_proxy_down(const std::string& proxy);

}  // namespace quillmoor::http
