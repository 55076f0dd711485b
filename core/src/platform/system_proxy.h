#pragma once
// The proxy the player's system is set to use. Windows keeps it per user
// (Internet Options, read through WinHTTP); on Linux there is nothing to read
// here, since libcurl takes the environment's proxies (http_proxy, https_proxy,
// no_proxy) itself.

#include <optional>
#include <string>

namespace quillmoor::platform {

// As WinHttpGetIEProxyConfigForCurrentUser gives them, in UTF-8.
struct ProxySettings {
  bool auto_detect = false;     // WPAD
  std::string auto_config_url;  // a PAC file
  std::string proxy;            // "host:port", or "http=host:port;https=host:port"
  std::string bypass;           // "*.example.com;<local>", separated by ';' or white space
};

// Nothing on Linux, or when the settings cannot be read.
std::optional<ProxySettings> user_proxy_settings();

// What automatic configuration (auto-detect, or the PAC file of
// `settings.auto_config_url`) gives for `address`: a proxy list and its bypass
// list, an empty proxy for a direct connection; nothing when it could not say
// (no PAC file found), so that the fixed proxy applies.
struct AutomaticProxy {
  std::string proxy;
  std::string bypass;
};
std::optional<AutomaticProxy> automatic_proxy(const std::string& address, const ProxySettings& settings);

}  // namespace quillmoor::platform
