#include "net/proxy.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "quillmoor/url.h"

namespace quillmoor::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

bool is_separator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

template <typename Visit>
void for_each_entry(std::string_view list, Visit visit) {
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && is_separator(list[at])) ++at;
    std::size_t end = at;
    while (end < list.size() && !is_separator(list[end])) ++end;
    if (end > at) visit(list.substr(at, end - at));
    at = end;
  }
}

// '*' matches any run of characters, everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string as_proxy_address(std::string_view server) {
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "http://" + std::string(server);
}

bool entry_matches(std::string_view entry, std::string_view hostname, std::string_view port) {
  if (entry == "<local>") return hostname.find('.') == std::string_view::npos;
  if (const auto scheme_end = entry.find("://"); scheme_end != std::string_view::npos)
    entry.remove_prefix(scheme_end + 3);
  // "host:8080", "[::1]:8080": a port after the host.
  std::string_view entry_port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      entry_port = entry.substr(close + 2);
      entry = entry.substr(0, close + 1);
    }
  } else if (const auto colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    entry_port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entry_port.empty() && entry_port != "*" && entry_port != port) return false;
  return wildcard_match(lower(entry), lower(hostname));
}

struct AddressParts {
  std::string scheme;
  std::string hostname;
  std::string port;
};

std::optional<AddressParts> parts_of(const std::string& address) {
  auto parsed = url::Url::parse(address);
  if (!parsed) return std::nullopt;
  return AddressParts{parsed->scheme(), parsed->hostname(), parsed->port()};
}

ProxyRoute through_list(std::string_view list, std::string_view bypass, const AddressParts& parts) {
  if (bypasses(bypass, parts.hostname, parts.port)) return {ProxyRoute::Kind::Direct, {}};
  auto proxy = proxy_from_list(list, parts.scheme);
  if (!proxy) return {};
  return {ProxyRoute::Kind::Through, std::move(*proxy)};
}

// What the process has learnt: the settings, read once; automatic
// configuration's answers; the proxies found down.
struct ProxyMemory {
  std::mutex mutex;
  std::optional<std::optional<platform::ProxySettings>> settings;
  std::map<std::string, std::optional<platform::AutomaticProxy>> automatic;
  std::set<std::string> down;
};

ProxyMemory& memory() {
  static ProxyMemory kept;
  return kept;
}

}  // namespace

std::optional<std::string> proxy_from_list(std::string_view list, std::string_view scheme) {
  std::optional<std::string> plain;
  std::optional<std::string> for_scheme;
  for_each_entry(list, [&](std::string_view entry) {
    // A PAC file's answer may end in DIRECT, which names no proxy.
    if (lower(entry) == "direct") return;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!plain) plain = as_proxy_address(entry);
      return;
    }
    if (lower(entry.substr(0, equals)) == lower(scheme) && !for_scheme && equals + 1 < entry.size())
      for_scheme = as_proxy_address(entry.substr(equals + 1));
  });
  return for_scheme ? for_scheme : plain;
}

bool bypasses(std::string_view list, std::string_view hostname, std::string_view port) {
  bool found = false;
  for_each_entry(list, [&](std::string_view entry) { found = found || entry_matches(entry, hostname, port); });
  return found;
}

ProxyRoute route_for(const std::string& address, const platform::ProxySettings& settings,
                     const std::optional<platform::AutomaticProxy>& automatic) {
  const auto parts = parts_of(address);
  if (!parts) return {};
  if (automatic) {
    if (automatic->proxy.empty()) return {ProxyRoute::Kind::Direct, {}};
    return through_list(automatic->proxy, automatic->bypass, *parts);
  }
  if (settings.proxy.empty()) return {};
  return through_list(settings.proxy, settings.bypass, *parts);
}

ProxyRoute system_route(const std::string& address) {
  auto& kept = memory();
  std::unique_lock lock(kept.mutex);
  if (!kept.settings) kept.settings = platform::user_proxy_settings();
  if (!*kept.settings) return {};
  const platform::ProxySettings settings = **kept.settings;
  std::optional<platform::AutomaticProxy> automatic;
  if (settings.auto_detect || !settings.auto_config_url.empty()) {
    const auto parts = parts_of(address);
    const std::string key = parts ? parts->scheme + "://" + parts->hostname + ":" + parts->port : address;
    auto known = kept.automatic.find(key);
    if (known == kept.automatic.end()) {
      // Detection may wait on the network; other requests need not wait for it.
      lock.unlock();
      auto answer = platform::automatic_proxy(address, settings);
      lock.lock();
      known = kept.automatic.emplace(key, std::move(answer)).first;
    }
    automatic = known->second;
  }
  ProxyRoute route = route_for(address, settings, automatic);
  if (route.kind == ProxyRoute::Kind::Through && kept.down.count(route.proxy) > 0) return {};
  return route;
}

void note_proxy_down(const std::string& proxy) {
  auto& kept = memory();
  std::lock_guard lock(kept.mutex);
  kept.down.insert(proxy);
}

}  // namespace quillmoor::http
