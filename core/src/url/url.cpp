#include "quillmoor/url.h"

#include "url/url_parser.h"

namespace quillmoor::url {

std::string_view UrlError::message() const {
  switch (kind) {
    case UrlErrorKind::EmptyHost: return "empty host";
    case UrlErrorKind::IdnaError: return "invalid international domain name";
    case UrlErrorKind::InvalidPort: return "invalid port number";
    case UrlErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case UrlErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlErrorKind::RelativeUrlWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::MissingHost: return "missing host";
  }
  return "invalid URL";
}

std::string_view UrlError::name() const {
  switch (kind) {
    case UrlErrorKind::EmptyHost: return "EmptyHost";
    case UrlErrorKind::IdnaError: return "IdnaError";
    case UrlErrorKind::InvalidPort: return "InvalidPort";
    case UrlErrorKind::InvalidIpv4Address: return "InvalidIpv4Address";
    case UrlErrorKind::InvalidIpv6Address: return "InvalidIpv6Address";
    case UrlErrorKind::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case UrlErrorKind::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case UrlErrorKind::RelativeUrlWithOpaqueBase: return "RelativeUrlWithOpaqueBase";
    case UrlErrorKind::MissingHost: return "MissingHost";
  }
  return "Unknown";
}

Expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

std::string Url::protocol() const { return href_.substr(0, scheme_end_ + 1); }

std::string Url::scheme() const { return href_.substr(0, scheme_end_); }

std::string Url::username() const { return href_.substr(username_start_, username_end_ - username_start_); }

std::string Url::password() const {
  if (username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  // The password runs from after the ':' up to the '@' before the host.
  return href_.substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

std::string Url::hostname() const { return href_.substr(host_start_, host_end_ - host_start_); }

std::string Url::host() const {
  if (!has_host_) return {};
  return port_ ? hostname() + ':' + std::to_string(*port_) : hostname();
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string{}; }

std::string Url::pathname() const {
  const std::size_t end = query_start_.value_or(fragment_start_.value_or(href_.size()));
  return href_.substr(path_start_, end - path_start_);
}

// A lone "?" gives an empty string although query_start_ is set, so the result can't tell an empty
// query from a missing one.
std::string Url::search() const {
  if (!query_start_) return {};
  const std::size_t end = fragment_start_.value_or(href_.size());
  return end - *query_start_ > 1 ? href_.substr(*query_start_, end - *query_start_) : std::string{};
}

std::string Url::hash() const {
  if (!fragment_start_ || href_.size() - *fragment_start_ <= 1) return {};
  return href_.substr(*fragment_start_);
}

std::optional<std::string> Url::host_part() const {
  if (!has_host_ || host_start_ == host_end_) return std::nullopt;
  return hostname();
}

}  // namespace quillmoor::url
