#include "quillmoor/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "paths.h"
#include "platform/platform.h"

namespace quillmoor::url {
namespace {

using nlohmann::json;

// Conformance cases this build cannot pass, with the reason. Keep it empty
// unless a dependency (ICU's Unicode version) makes a case unreachable.
const std::map<std::string, std::string> known_conformance_exceptions = {};

// Wine's IdnToAscii follows IDNA2003: it maps ß to "ss", drops joiners and
// checks no right-to-left rule. Told apart at run time, so that Windows itself
// is still held to UTS #46.
bool system_idna_is_idna2003() {
#ifdef _WIN32
  // One probe name is enough: UTS #46 keeps the ß and gives "xn--fa-hia.example", while the older
  // mapping gives "fass.example". A refused conversion is an empty optional, which compares
  // unequal and so counts as not IDNA2003.
  return platform::domain_to_ascii("fa\xC3\x9F.example") == std::optional<std::string>("fass.example");
#else
  return false;
#endif
}

// Holds raw inputs exactly as the data file spells them, capitals included, because the lookup is
// made before any parsing.
const std::set<std::string> idna2003_conformance_differences = {"https://fa\xC3\x9F.ExAmPlE/"};

// A missing or unreadable file leaves nothing to parse, so json::parse throws and the calling test
// fails instead of passing with no cases.
json load_conformance_cases() {
  std::ifstream file(test::test_data() / "url" / "urltestdata.json");
  return json::parse(file);
}

// Escapes control characters, so a newline or tab in an input shows up in the report. The replace
// handler matters for ill-formed UTF-8: with the default handler, dump would throw while a failure
// is being described.
std::string quoted(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// The name serves both as the key in the JSON case and as the label in the report. A null getter
// stands for the whole href, which component_of reads by a direct call.
struct Component {
  const char* name;
  std::string (Url::*get)() const;
};

constexpr Component checked_components[] = {
    {"href", nullptr},        {"protocol", &Url::protocol}, {"username", &Url::username}, {"password", &Url::password},
    {"host", &Url::host},     {"hostname", &Url::hostname}, {"port", &Url::port},         {"pathname", &Url::pathname},
    {"search", &Url::search}, {"hash", &Url::hash},
};

std::string component_of(const Url& url, const Component& component) {
  return component.get == nullptr ? url.href() : (url.*component.get)();
}

// Returns what is wrong with one case, or nothing when it passes.
std::optional<std::string> check_conformance_case(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  std::optional<Url> base;
  // A base that is not a string, such as null, means the input is parsed on its own. A base that
  // does not parse is reported as a problem even when the case expects failure, because it is
  // checked first.
  if (test.at("base").is_string()) {
    auto parsed_base = Url::parse(test.at("base").get<std::string>());
    if (!parsed_base) return "base " + quoted(test.at("base").get<std::string>()) + " failed to parse";
    base = *parsed_base;
  }
  const auto url = Url::parse(input, base ? &*base : nullptr);
  // Success cases may leave the key out, which reads as false. Returning here also means an
  // expected failure needs no href or component keys, for which at() below would throw.
  if (test.value("failure", false)) {
    if (url) return "parsed as " + quoted(url->href()) + " but should fail";
    return std::nullopt;
  }
  if (!url) return std::string("failed with \"") + std::string(url.error().message()) + "\"";
  std::string problems;
  // Goes on after a mismatch, so the report lists the wrong components of a case together.
  for (const Component& component : checked_components) {
    const std::string expected = test.at(component.name).get<std::string>();
    const std::string actual = component_of(*url, component);
    if (actual != expected) {
      problems += std::string(" ") + component.name + " " + quoted(actual) + " != " + quoted(expected) + ";";
    }
  }
  if (problems.empty()) return std::nullopt;
  return problems;
}

TEST(UrlConformance, EveryWebPlatformTestCasePasses) {
  const json cases = load_conformance_cases();
  std::ostringstream failures;
  int checked = 0;
  int failed = 0;
  for (const json& test : cases) {
    // The array may hold entries that are not test objects, such as plain strings used as section
    // notes; they are neither run nor counted.
    if (!test.is_object()) continue;
    // Counted before the exceptions below, so the expected total is the same on a system that
    // skips some cases.
    ++checked;
    const std::string input = test.at("input").get<std::string>();
    // The key is the input alone, without the base, so one entry would exclude all cases that
    // share that input text.
    if (known_conformance_exceptions.contains(input)) continue;
    if (system_idna_is_idna2003() && idna2003_conformance_differences.contains(input)) continue;
    if (const auto problem = check_conformance_case(test)) {
      ++failed;
      failures << "\n  input " << quoted(input);
      if (test.at("base").is_string()) failures << " base " << quoted(test.at("base").get<std::string>());
      failures << ": " << *problem;
    }
  }
  // Guards against a shortened or changed data file, which could otherwise pass by checking less.
  // The number has to follow the data when it is updated.
  EXPECT_EQ(checked, 891);
  EXPECT_EQ(failed, 0) << failed << " cases fail:" << failures.str();
}

// Parsing a URL's own serialisation must give the same URL back.
TEST(UrlConformance, SerialisationParsesToItself) {
  const json cases = load_conformance_cases();
  std::ostringstream failures;
  for (const json& test : cases) {
    // The object test must come first, because value() throws on a JSON string.
    if (!test.is_object() || test.value("failure", false)) continue;
    // Starts from the href in the data rather than from a parse of the input, so a wrong first
    // parse cannot hide an unstable serialisation. No base is passed: a serialised URL has to
    // stand on its own.
    const auto url = Url::parse(test.at("href").get<std::string>());
    if (!url) {
      failures << "\n  " << quoted(test.at("href").get<std::string>()) << " fails: " << url.error().message();
    } else if (url->href() != test.at("href").get<std::string>()) {
      failures << "\n  " << quoted(test.at("href").get<std::string>()) << " became " << quoted(url->href());
    }
  }
  EXPECT_TRUE(failures.str().empty()) << failures.str();
}

struct LauncherAddressCase {
  const char* input;
  const char* href;
  std::optional<std::string> host_part;
};

// The addresses the launcher itself forms: settings, the web-site link and
// the build archive address with the version text inserted.
const LauncherAddressCase launcher_address_cases[] = {
    {"https://quillmoor.example", "https://quillmoor.example/", "quillmoor.example"},
    {"https://updates.quillmoor.example/WindowsPlayer_version.config.json",
     "https://updates.quillmoor.example/WindowsPlayer_version.config.json", "updates.quillmoor.example"},
    {"https://Quillmoor.Example:443/news?page=2#top", "https://quillmoor.example/news?page=2#top", "quillmoor.example"},
    {"http://127.0.0.1:8080/builds/", "http://127.0.0.1:8080/builds/", "127.0.0.1"},
    {"http://[::1]:8080/v", "http://[::1]:8080/v", "[::1]"},
    {"mailto:x@y", "mailto:x@y", std::nullopt},
    {"file:///tmp/x", "file:///tmp/x", std::nullopt},
    {"https://updates.quillmoor.example/builds/1.4.2\n/Quillmoor.zip",
     "https://updates.quillmoor.example/builds/1.4.2/Quillmoor.zip", "updates.quillmoor.example"},
    {"https://updates.quillmoor.example/builds/1.4.2\r\n.zip", "https://updates.quillmoor.example/builds/1.4.2.zip",
     "updates.quillmoor.example"},
    {"https://updates.quillmoor.example/my builds/v 1.zip", "https://updates.quillmoor.example/my%20builds/v%201.zip",
     "updates.quillmoor.example"},
    {"  https://quillmoor.example/\t", "https://quillmoor.example/", "quillmoor.example"},
    {"https://quillm\xC3\xB6or.example/", "https://xn--quillmor-s4a.example/", "xn--quillmor-s4a.example"},
};

// The rows cover the clean-up done while parsing: capitals in the host are lowered, the default
// port 443 is dropped but 8080 is kept, and outer spaces are trimmed while inner ones become %20.
// Line breaks vanish, so version text read with a trailing newline still works:
// "1.4.2\n/Quillmoor.zip" becomes "1.4.2/Quillmoor.zip".
TEST(Url, LauncherAddresses) {
  for (const LauncherAddressCase& test : launcher_address_cases) {
    SCOPED_TRACE(quoted(test.input));
    const auto url = Url::parse(test.input);
    // ASSERT leaves the whole test, so later rows are not run; going on would dereference a failed
    // result.
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), test.href);
    EXPECT_EQ(url->host_part(), test.host_part);
  }
}

TEST(Url, SchemeIsTheProtocolWithoutItsColon) {
  const auto url = Url::parse("HTTPS://quillmoor.example");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
}

TEST(Url, RelativeAddressResolvesAgainstBase) {
  const auto base = Url::parse("https://updates.quillmoor.example/builds/stable/index.json?x=1");
  ASSERT_TRUE(base);
  // The base's last segment goes first, leaving /builds/stable/, and ".." then removes "stable".
  // The base's ?x=1 is not inherited, because the relative address has its own path.
  const auto url = Url::parse("../1.4.2/Quillmoor.zip#part", &*base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://updates.quillmoor.example/builds/1.4.2/Quillmoor.zip#part");
  // Equality must not depend on how a URL was reached, by resolving or by parsing the full text.
  EXPECT_EQ(*url, *Url::parse("https://updates.quillmoor.example/builds/1.4.2/Quillmoor.zip#part"));
}

// Input that is not UTF-8 is read as the URL Standard reads bytes: each
// ill-formed sequence stands for U+FFFD.
TEST(Url, IllFormedUtf8BecomesReplacementCharacter) {
  // The path has two bad sequences: \xFF, and \xC3 with no continuation byte, after which "("
  // survives. The cut-off \xE2\x82 in the query counts as one. The encoded surrogate \xED\xA0\x80
  // counts as three, since \xA0 may not follow \xED and each byte then stands alone.
  const auto url = Url::parse("https://quillmoor.example/a\xFF\xC3(b?\xE2\x82#\xED\xA0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/a%EF%BF%BD%EF%BF%BD(b");
  EXPECT_EQ(url->search(), "?%EF%BF%BD");
  EXPECT_EQ(url->hash(), "#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // In a host the replacement character is not percent-encoded but goes through IDNA, which
  // disallows it.
  EXPECT_FALSE(Url::parse("https://quillmoor\xFF.example/"));
}

struct DomainCase {
  // UTF-8 bytes. Some literals are split in two because a hex escape takes as many hex digits as
  // follow: "\xBCcher" would read the c as part of the escape.
  const char* domain;
  // Empty when the name must be refused.
  std::optional<std::string> ascii;
  bool differs_in_idna2003 = false;
};

// UTS #46 as URLs use it: hyphen placement, empty labels and DNS lengths are
// not checked; joiners, bidi rules and disallowed code points are.
const DomainCase domain_cases[] = {
    {"B\xC3\xBC"
     "cher.example",
     "xn--bcher-kva.example"},
    {"\xE2\x98\x95.example", "xn--53h.example"},
    {"fa\xC3\x9F.example", "xn--fa-hia.example", true},
    {"-\xC3\xA4-.example", "xn-----via.example"},
    {"\xC3\xA4..example.", "xn--4ca..example."},
    {"a\xE2\x80\x8D.example", std::nullopt, true},
    {"\xD7\x90"
     "a.example",
     std::nullopt, true},
    {"\xEF\xBF\xBD.example", std::nullopt},
};

TEST(DomainToAscii, FollowsTheUrlOptions) {
  for (const DomainCase& test : domain_cases) {
    SCOPED_TRACE(quoted(test.domain));
    // Marks ß, the joiner and the right-to-left label. The other rows must hold on both kinds of
    // system.
    if (test.differs_in_idna2003 && system_idna_is_idna2003()) continue;
    EXPECT_EQ(platform::domain_to_ascii(test.domain), test.ascii);
  }
}

TEST(DomainToAscii, LongLabelsAndNamesAreAccepted) {
#ifdef _WIN32
  GTEST_SKIP() << "IdnToAscii refuses a label longer than 63 characters";
#endif
  // The encoded label is longer than the 63 characters DNS allows. Ten of them carry 700 literal
  // letters before prefixes and dots are counted, which is where the bound below comes from and is
  // far beyond the DNS limit for a whole name.
  const std::string long_label = std::string(70, 'a') + "\xC3\xA4";
  std::string long_name;
  for (int i = 0; i < 10; ++i) long_name += long_label + ".";
  const auto ascii = platform::domain_to_ascii(long_name + "example");
  ASSERT_TRUE(ascii);
  EXPECT_GT(ascii->size(), 700u);
  EXPECT_TRUE(ascii->starts_with("xn--"));
}

struct FailureCase {
  const char* input;
  const char* base;
  UrlErrorKind kind;
  const char* name;
  const char* message;
};

const FailureCase failure_cases[] = {
    {"https://", nullptr, UrlErrorKind::EmptyHost, "EmptyHost", "empty host"},
    {"https://:443/", nullptr, UrlErrorKind::EmptyHost, "EmptyHost", "empty host"},
    {"https://\xEF\xBF\xBD.example/", nullptr, UrlErrorKind::IdnaError, "IdnaError",
     "invalid international domain name"},
    {"https://%C2%AD/", nullptr, UrlErrorKind::IdnaError, "IdnaError", "invalid international domain name"},
    {"https://quillmoor.example:65536/", nullptr, UrlErrorKind::InvalidPort, "InvalidPort", "invalid port number"},
    {"https://quillmoor.example:99999999999999999999/", nullptr, UrlErrorKind::InvalidPort, "InvalidPort",
     "invalid port number"},
    {"https://quillmoor.example:8o/", nullptr, UrlErrorKind::InvalidPort, "InvalidPort", "invalid port number"},
    {"https://1.2.3.256/", nullptr, UrlErrorKind::InvalidIpv4Address, "InvalidIpv4Address", "invalid IPv4 address"},
    {"https://quillmoor.0x/", nullptr, UrlErrorKind::InvalidIpv4Address, "InvalidIpv4Address", "invalid IPv4 address"},
    {"https://[::1/", nullptr, UrlErrorKind::InvalidIpv6Address, "InvalidIpv6Address", "invalid IPv6 address"},
    {"https://[1:2:3:4:5:6:7:8:9]/", nullptr, UrlErrorKind::InvalidIpv6Address, "InvalidIpv6Address",
     "invalid IPv6 address"},
    {"https://quill moor.example/", nullptr, UrlErrorKind::InvalidDomainCharacter, "InvalidDomainCharacter",
     "invalid domain character"},
    {"https://quillmoor%25.example/", nullptr, UrlErrorKind::InvalidDomainCharacter, "InvalidDomainCharacter",
     "invalid domain character"},
    {"sc://a|b/", nullptr, UrlErrorKind::InvalidDomainCharacter, "InvalidDomainCharacter", "invalid domain character"},
    {"quillmoor.example/builds", nullptr, UrlErrorKind::RelativeUrlWithoutBase, "RelativeUrlWithoutBase",
     "relative URL without a base"},
    {"", nullptr, UrlErrorKind::RelativeUrlWithoutBase, "RelativeUrlWithoutBase", "relative URL without a base"},
    {"builds", "mailto:studio@quillmoor.example", UrlErrorKind::RelativeUrlWithOpaqueBase, "RelativeUrlWithOpaqueBase",
     "relative URL with a cannot-be-a-base base"},
    {"https://player@/", nullptr, UrlErrorKind::MissingHost, "MissingHost", "missing host"},
};

// Several rows sit on a boundary: port 65536 is one above the 16-bit range, and the twenty-digit
// port overflows even 64 bits, so a wrapping sum would be noticed. "quillmoor.0x" is an IPv4 error
// because a last label that reads as a number makes the whole host an IPv4 address. %C2%AD is a
// soft hyphen, which IDNA maps to nothing, yet the result is IdnaError and not EmptyHost.
TEST(Url, FailuresHaveTheirKindAndMessage) {
  for (const FailureCase& test : failure_cases) {
    SCOPED_TRACE(quoted(test.input));
    std::optional<Url> base;
    // A row's base has to be valid, since the result is dereferenced directly; the failure under
    // test belongs to the input.
    if (test.base != nullptr) base = *Url::parse(test.base);
    const auto url = Url::parse(test.input, base ? &*base : nullptr);
    // The streamed href is evaluated only when the assertion fails, and then the URL does hold a
    // value.
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error().kind, test.kind);
    EXPECT_EQ(url.error().name(), test.name);
    EXPECT_EQ(url.error().message(), test.message);
  }
}

// Each "/a/.." adds a segment and removes it again, so 20000 rounds leave an empty path and the
// last segment gives "/x". The sizes would expose recursion per segment or a fixed length limit.
// The search is one longer than the 100000 letters because it includes the "?".
TEST(Url, LongInputsParse) {
  std::string deep = "https://quillmoor.example";
  for (int i = 0; i < 20000; ++i) deep += "/a/..";
  deep += "/x?" + std::string(100000, 'q');
  const auto url = Url::parse(deep);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/x");
  EXPECT_EQ(url->search().size(), 100001u);
}

}  // namespace
}  // namespace quillmoor::url
