#pragma once
// Text of a document read from the network: byte-order mark first, then the
// Content-Type charset, else UTF-8; invalid bytes become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::text {

// The charset parameter of a Content-Type value ("text/plain; charset=latin1"
// -> "latin1"), unquoted; empty when there is none.
std::string charset_of(std::string_view content_type);

// Decodes `bytes` in the encoding named by a WHATWG Encoding Standard label
// into UTF-8; invalid sequences become U+FFFD. Nothing when the label is unknown.
std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding_label);

// The body as UTF-8 text.
std::string decode_document(std::string_view body, std::string_view content_type);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace quillmoor::text
