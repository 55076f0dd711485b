#include "url/url_host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "url/url_percent.h"

namespace quillmoor::url {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

// Anything above this is out of range for every IPv4 part; clamping keeps
// long digit runs from overflowing.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 33;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a hex digit: other characters fall through to the last line and give a meaningless value.
int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// '%' is refused here but not in opaque hosts: a domain was already percent-decoded, so one still
// present came from something like "%25". The unsigned cast keeps bytes from 0x80 up from
// comparing as negative and so below 0x20.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// The result has at least one part, even for empty text, so callers may use back() unchecked. A
// trailing dot gives an empty last part: "1.2." splits into "1", "2" and "".
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One dotted part of an IPv4 address: decimal, octal with a leading "0", or
// hexadecimal with "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const bool valid = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < '0' + radix);
    if (!valid) return std::nullopt;
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_digit_value(c)),
                     ipv4_number_cap);
  }
  return value;
}

// A domain whose last label looks numeric must be an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Tested apart from parse_ipv4_number because "09" is all digits yet not valid octal. It still
  // counts as numeric, so the host fails as a bad IPv4 address instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_embedded_ipv4(std::string_view input, std::size_t& pointer, Ipv6Address& address, int& piece_index) {
  // The tail fills two pieces, so it must start at piece 6 or earlier; from 7 it would write past
  // the array.
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (pointer < input.size()) {
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= input.size() || !is_ascii_digit(input[pointer])) return false;
    std::optional<int> piece;
    while (pointer < input.size() && is_ascii_digit(input[pointer])) {
      const int digit = input[pointer] - '0';
      if (!piece) {
        piece = digit;
      } else if (*piece == 0) {
        // A second digit after a leading zero is refused, so "01" fails while "0" is fine.
        return false;
      } else {
        piece = *piece * 10 + digit;
      }
      if (*piece > 255) return false;
      ++pointer;
    }
    // Two decimal numbers share one piece: "192.168" becomes 192 * 256 + 168 = 0xc0a8. The index
    // moves on after the second and fourth numbers.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// Pieces are stored from the left as they are read, and compress remembers the index just after
// the "::". The pieces behind it are moved to the right end once the input is used up.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  const auto at_end = [&] { return pointer >= input.size(); };

  if (input.starts_with(':')) {
    if (!input.starts_with("::")) return std::nullopt;
    pointer = 2;
    compress = ++piece_index;
  }
  while (!at_end()) {
    // Input is left but all eight pieces are taken. This also keeps the writes below inside the
    // array.
    if (piece_index == 8) return std::nullopt;
    if (input[pointer] == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      // "::" takes up one piece itself, so it stands for at least one zero piece. A second "::" is
      // refused above because its length would be ambiguous.
      compress = ++piece_index;
      continue;
    }
    int value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && is_ascii_hex_digit(input[pointer])) {
      value = value * 16 + hex_digit_value(input[pointer]);
      ++pointer;
      ++length;
    }
    if (!at_end() && input[pointer] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number, so step back and let the
      // IPv4 reader start with them. It succeeds only at the end of the input, hence the break.
      pointer -= length;
      if (!parse_embedded_ipv4(input, pointer, address, piece_index)) return std::nullopt;
      break;
    }
    if (!at_end() && input[pointer] == ':') {
      ++pointer;
      // A single ':' may not end the address; "1::" passes because its second ':' is still to be
      // read.
      if (at_end()) return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // For "::1" compress is 1 and piece_index 2, so one swap moves the piece from index 1 to index 7
  // and leaves zeros before it. Going from the right keeps pieces from being overwritten when the
  // ranges overlap.
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero pieces, which is written as "::".
std::optional<int> longest_zero_run(const Ipv6Address& address) {
  std::optional<int> best_start;
  // Starting at 1 rules out single zero pieces, and the strict comparison below keeps the earlier
  // of two equal runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  return best_start;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  constexpr std::string_view digits = "0123456789abcdef";
  const std::optional<int> compress = longest_zero_run(address);
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its ':' is already written, so one more makes "::"; at the front
      // both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (std::uint16_t value = address[i]; value != 0; value >>= 4) piece.insert(piece.begin(), digits[value & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The text is neither decoded nor lowercased nor tried as IPv4, and an empty host is accepted.
Expected<std::string, UrlErrorKind> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
    return unexpected(UrlErrorKind::InvalidDomainCharacter);
  }
  std::string out;
  append_percent_encoded(out, input, EncodeSet::C0Control);
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An all-ASCII domain is only lowercased: UTS #46 with these options changes
// nothing else in it, and a broken "xn--" label in it must not fail the parse.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!is_ascii(domain)) return platform::domain_to_ascii(domain);
  std::string lowered(domain);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  return lowered;
}

}  // namespace

Expected<std::string, UrlErrorKind> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return unexpected(UrlErrorKind::InvalidIpv6Address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return unexpected(UrlErrorKind::InvalidIpv6Address);
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);

  // Decoding comes before the forbidden character check, so that "a%2Fb" is seen as "a/b" and
  // refused.
  const std::string domain = to_valid_utf8(percent_decode(input));
  const std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain || ascii_domain->empty()) return unexpected(UrlErrorKind::IdnaError);
  if (std::any_of(ascii_domain->begin(), ascii_domain->end(), is_forbidden_domain_code_point)) {
    return unexpected(UrlErrorKind::InvalidDomainCharacter);
  }
  // Once the last label looks numeric there is no way back to a domain: "foo.1" fails with
  // InvalidIpv4Address.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return unexpected(UrlErrorKind::InvalidIpv4Address);
    return serialize_ipv4(*address);
  }
  return *ascii_domain;
}

}  // namespace quillmoor::url
