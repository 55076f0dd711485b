// The choice of proxy from the user's settings: the proxy list per scheme, the
// bypass list, automatic configuration's answer before the fixed proxy. The
// settings themselves and the requests through a real proxy are checked under
// Wine by scripts/test-windows (tinyproxy on loopback).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/proxy.h"

namespace quillmoor::http {
namespace {

using Kind = ProxyRoute::Kind;

TEST(ProxyList, GivesTheProxyForTheScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases{
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      {"http=web:80;https=secure:3128", "https", "http://secure:3128"},
      {"http=web:80;https=secure:3128", "http", "http://web:80"},
      {"http=web:80", "https", std::nullopt},
      {"HTTPS=secure:3128 ftp=files:21", "https", "http://secure:3128"},
      {"socks=s:1080", "https", std::nullopt},
      {"http://proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"", "https", std::nullopt},
      {"DIRECT", "https", std::nullopt},
      {"pac-proxy:3128;DIRECT", "https", "http://pac-proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_from_list(c.list, c.scheme), c.proxy) << c.list << " " << c.scheme;
}

TEST(ProxyBypass, MatchesHostsPatternsPortsAndLocalNames) {
  struct Case {
    const char* list;
    const char* hostname;
    const char* port;
    bool bypassed;
  };
  const std::vector<Case> cases{
      {"updates.quillmoor.example", "updates.quillmoor.example", "", true},
      {"UPDATES.quillmoor.example", "updates.quillmoor.example", "", true},
      {"*.quillmoor.example", "updates.quillmoor.example", "", true},
      {"*.quillmoor.example", "quillmoor.example", "", false},
      {"*.example;10.*", "10.1.2.3", "", true},
      {"other.example, *.corp", "cdn.corp", "", true},
      {"127.0.0.1", "127.0.0.1", "8000", true},
      {"127.0.0.1:8000", "127.0.0.1", "8000", true},
      {"127.0.0.1:9000", "127.0.0.1", "8000", false},
      {"https://updates.quillmoor.example", "updates.quillmoor.example", "", true},
      {"<local>", "fileserver", "", true},
      {"<local>", "updates.quillmoor.example", "", false},
      {"[::1]", "[::1]", "", true},
      {"", "updates.quillmoor.example", "", false},
      {"*", "anything.example", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypasses(c.list, c.hostname, c.port), c.bypassed) << c.list << " / " << c.hostname << ":" << c.port;
}

TEST(ProxyRouteChoice, FollowsTheSettings) {
  const std::string address = "https://updates.quillmoor.example/v.json";
  platform::ProxySettings none;
  EXPECT_EQ(route_for(address, none, std::nullopt), ProxyRoute{});

  platform::ProxySettings fixed{false, "", "proxy.corp:8080", "*.internal;<local>"};
  EXPECT_EQ(route_for(address, fixed, std::nullopt), (ProxyRoute{Kind::Through, "http://proxy.corp:8080"}));
  EXPECT_EQ(route_for("https://cdn.internal/a.zip", fixed, std::nullopt), (ProxyRoute{Kind::Direct, {}}));
  EXPECT_EQ(route_for("https://fileserver/a.zip", fixed, std::nullopt), (ProxyRoute{Kind::Direct, {}}));

  // Automatic configuration, when it answers, wins over the fixed proxy.
  const platform::AutomaticProxy pac{"pac-proxy:3128", ""};
  EXPECT_EQ(route_for(address, fixed, pac), (ProxyRoute{Kind::Through, "http://pac-proxy:3128"}));
  EXPECT_EQ(route_for(address, fixed, platform::AutomaticProxy{}), (ProxyRoute{Kind::Direct, {}}));
}

TEST(ProxyRouteChoice, PlainHttpTakesAProxyOnThisMachineOnly) {
  const ProxyRoute local{Kind::Through, "http://127.0.0.1:8888"};
  const ProxyRoute remote{Kind::Through, "http://proxy.corp:8080"};
  struct Case {
    ProxyRoute route;
    const char* address;
    ProxyRoute kept;
  };
  const std::vector<Case> cases{
      {local, "http://127.0.0.1:8000/v.json", local},
      {remote, "http://127.0.0.1:8000/v.json", {Kind::Direct, {}}},
      {remote, "https://updates.quillmoor.example/v.json", remote},
      {ProxyRoute{}, "http://127.0.0.1:8000/v.json", ProxyRoute{}},
  };
  for (const auto& c : cases) EXPECT_EQ(route_keeping_plain_http_local(c.route, c.address), c.kept) << c.address;
}

}  // namespace
}  // namespace quillmoor::http
