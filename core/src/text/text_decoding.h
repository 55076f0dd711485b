#pragma once
// Text of a document read from the network: byte-order mark first, then the
// Content-Type charset, else UTF-8; invalid bytes become U+FFFD.

#include <string>
#include <string_view>

namespace quillmoor::text {

// The charset parameter of a Content-Type value ("text/plain; charset=latin1"
// -> "latin1"), unquoted; empty when there is none.
std::string charset_of(std::string_view content_type);

// The body as UTF-8 text.
std::string decode_document(std::string_view body, std::string_view content_type);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace quillmoor::text
