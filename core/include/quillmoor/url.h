#pragma once
// A URL parser that follows the WHATWG URL Standard (https://url.spec.whatwg.org/):
// parsing with and without a base, special and non-special schemes, IPv4 and IPv6
// hosts, percent-encoding and the href serialisation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor/expected.h"

namespace quillmoor::url {

// The parse failures a caller can see; each has a fixed message.
enum class UrlErrorKind : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithOpaqueBase,
  MissingHost,
};

struct UrlError {
  UrlErrorKind kind;

  // A short English sentence, for example "invalid port number".
  std::string_view message() const;
  // The kind's name, for example "InvalidPort".
  std::string_view name() const;
  bool operator==(const UrlError&) const = default;
};

class Url {
 public:
  // Parses `input` against `base` (which may be null) by the basic URL parser.
  static Expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation ("href"); a URL with an empty path on a special scheme gains "/".
  const std::string& href() const { return href_; }

  // The URL Standard's API getters (the same strings a browser's URL object gives).
  std::string protocol() const;  // "https:"
  std::string username() const;
  std::string password() const;
  std::string host() const;      // host and port, "" when the host is null
  std::string hostname() const;  // serialised host alone
  std::string port() const;      // "" for the scheme's default port or no port
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."

  // The scheme without its ":".
  std::string scheme() const;
  // The serialised host when the URL has a non-empty one; nothing for
  // addresses such as "mailto:x@y" or "file:///tmp".
  std::optional<std::string> host_part() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  std::string href_;
  // Offsets of the components inside href_, filled by the parser.
  std::size_t scheme_end_ = 0;  // index of ':'
  std::size_t username_start_ = 0;
  std::size_t username_end_ = 0;  // a ':' here starts the password
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;
  std::optional<std::uint16_t> port_;
  std::size_t path_start_ = 0;
  std::optional<std::size_t> query_start_;     // index of '?'
  std::optional<std::size_t> fragment_start_;  // index of '#'
  bool has_host_ = false;
  bool opaque_path_ = false;

  friend class UrlParser;
};

}  // namespace quillmoor::url
