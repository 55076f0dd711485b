#pragma once
// Decoders that need no converter library: the Unicode encodings, the
// replacement encoding, and the ISO-8859 parts that some systems lack.

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::detail {

// UTF-8 with each maximal subpart of an ill-formed sequence replaced by one U+FFFD.
std::string decode_utf8(std::string_view bytes);

// UTF-16 as the Encoding Standard decodes it: a lone surrogate, or an odd
// byte or a lead surrogate at the end, becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);

// Decodes `bytes` when `encoding` (a name from encoding_for_label) is one of the
// above or ISO-8859-10, -14 or -16; nothing for every other encoding.
std::optional<std::string> decode_without_converter(std::string_view bytes, std::string_view encoding);

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quillmoor::detail
