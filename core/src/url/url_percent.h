#pragma once
// Percent-encoding and the text clean-up the URL parser applies to its input.

#include <string>
#include <string_view>

namespace quillmoor::url {

// The percent-encode sets, each a superset of the one before it except
// Fragment, which only extends C0Control.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, as "%XX" when it belongs to `set`. Non-ASCII bytes
// are always in the set, so feeding the bytes of valid UTF-8 one at a time
// encodes code points correctly.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

// Replaces each "%XX" with the byte it names; other bytes, including stray '%', stay.
std::string percent_decode(std::string_view text);

// Replaces ill-formed UTF-8 sequences by U+FFFD, one per maximal subpart.
std::string to_valid_utf8(std::string_view bytes);

// Drops leading and trailing C0 controls and spaces, and every tab, LF and CR.
std::string clean_url_input(std::string_view input);

}  // namespace quillmoor::url
