#include "url/url_percent.h"

#include <cstddef>

namespace quillmoor::url {
namespace {

// The upper test takes in DEL and every non-ASCII byte. Each other set includes this one, so they
// all escape those bytes too.
bool in_c0_control_set(unsigned char byte) { return byte < 0x20 || byte >= 0x7F; }

bool in_fragment_set(unsigned char byte) {
  return in_c0_control_set(byte) || byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
}

bool in_query_set(unsigned char byte) {
  return in_c0_control_set(byte) || byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
}

bool in_special_query_set(unsigned char byte) { return in_query_set(byte) || byte == '\''; }

// Builds on the plain query set, not the special one, so an apostrophe stays as it is in a path.
bool in_path_set(unsigned char byte) {
  return in_query_set(byte) || byte == '?' || byte == '^' || byte == '`' || byte == '{' || byte == '}';
}

bool in_userinfo_set(unsigned char byte) {
  switch (byte) {
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '|': return true;
    default: return in_path_set(byte);
  }
}

// Returns -1 for anything that is not a hex digit, which percent_decode relies on to recognise a
// stray '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_c0_control_or_space(unsigned char byte) { return byte <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or the
// length of its maximal ill-formed subpart as a negative number.
int utf8_sequence_length(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  int needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    // The second byte's range is narrowed for four leads: 0xE0 and 0xF0 to refuse overlong forms,
    // 0xED to refuse surrogates, and 0xF4 to stay within U+10FFFF.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return -1;
  }
  int seen = 1;
  for (; seen <= needed; ++seen) {
    if (static_cast<std::size_t>(seen) >= bytes.size()) return -seen;
    const auto next = static_cast<unsigned char>(bytes[seen]);
    // The offending byte is not counted, so it is examined again as a possible lead. For E2 82 41
    // the result is -2: one replacement character, then 'A' survives. ED A0 80 fails at once with
    // -1, and ends as three replacements.
    if (next < lower || next > upper) return -seen;
    // The narrowed range applies to the second byte alone; later ones may be anything from 0x80 to
    // 0xBF.
    lower = 0x80;
    upper = 0xBF;
  }
  return seen;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return in_c0_control_set(byte);
    case EncodeSet::Fragment: return in_fragment_set(byte);
    case EncodeSet::Query: return in_query_set(byte);
    case EncodeSet::SpecialQuery: return in_special_query_set(byte);
    case EncodeSet::Path: return in_path_set(byte);
    case EncodeSet::Userinfo: return in_userinfo_set(byte);
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  // '%' belongs to none of the sets, so escapes already in the text pass through: "a%20b" is not
  // turned into "a%2520b".
  if (!in_encode_set(byte, set)) {
    out += static_cast<char>(byte);
    return;
  }
  constexpr std::string_view digits = "0123456789ABCDEF";
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 is the index of the second digit, so an escape cut short at the end of the text is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the digits just used, so the result is never decoded twice: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = utf8_sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
    } else {
      out.append(replacement_character);
    }
    bytes.remove_prefix(static_cast<std::size_t>(length > 0 ? length : -length));
  }
  return out;
}

std::string clean_url_input(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (!is_tab_or_newline(c)) out += c;
  }
  return out;
}

}  // namespace quillmoor::url
