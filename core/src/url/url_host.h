#pragma once
// The host parser and serialiser: domains (through IDNA), IPv4, IPv6 and the
// opaque hosts of non-special schemes.

#include <string>
#include <string_view>

#include "quillmoor/expected.h"
#include "quillmoor/url.h"

namespace quillmoor::url {

// Parses `input` (still percent-encoded) and returns the serialised host.
// `is_opaque` is set for the schemes that are not special.
Expected<std::string, UrlErrorKind> parse_host(std::string_view input, bool is_opaque);

}  // namespace quillmoor::url
