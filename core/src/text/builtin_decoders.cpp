#include "text/builtin_decoders.h"

#include <array>
#include <cstdint>

#include "text/encoding_labels.h"

namespace quillmoor::detail {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

using HighHalf = std::array<char16_t, 96>;

// The code points of bytes 0xA0 to 0xFF; below 0xA0 a byte is its own code point.
// The tables keep 8 values a line, as the standards print them.
// clang-format off
constexpr HighHalf kIso8859_10High = {
    0x00A0, 0x0104, 0x0112, 0x0122, 0x012A, 0x0128, 0x0136, 0x00A7,
    0x013B, 0x0110, 0x0160, 0x0166, 0x017D, 0x00AD, 0x016A, 0x014A,
    0x00B0, 0x0105, 0x0113, 0x0123, 0x012B, 0x0129, 0x0137, 0x00B7,
    0x013C, 0x0111, 0x0161, 0x0167, 0x017E, 0x2015, 0x016B, 0x014B,
    0x0100, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x012E,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x0116, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x0145, 0x014C, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x0168,
    0x00D8, 0x0172, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x0101, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x0146, 0x014D, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x0169,
    0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x0138,
};

constexpr HighHalf kIso8859_14High = {
    0x00A0, 0x1E02, 0x1E03, 0x00A3, 0x010A, 0x010B, 0x1E0A, 0x00A7,
    0x1E80, 0x00A9, 0x1E82, 0x1E0B, 0x1EF2, 0x00AD, 0x00AE, 0x0178,
    0x1E1E, 0x1E1F, 0x0120, 0x0121, 0x1E40, 0x1E41, 0x00B6, 0x1E56,
    0x1E81, 0x1E57, 0x1E83, 0x1E60, 0x1EF3, 0x1E84, 0x1E85, 0x1E61,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0174, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x1E6A,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x0176, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0175, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x1E6B,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x0177, 0x00FF,
};

// Some entries lie above U+07FF and take three bytes in UTF-8: byte 0xA4 gives 0x20AC, written as
// E2 82 AC.
constexpr HighHalf kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7,
    0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};
// clang-format on

std::string decode_with_high_half(std::string_view bytes, const HighHalf& high) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0xA1 is negative; without this conversion it would pass
    // the test below 0xA0 and be taken for a code point.
    const auto value = static_cast<unsigned char>(byte);
    append_utf8(out, value < 0xA0 ? value : high[value - 0xA0]);
  }
  return out;
}

// What a lead byte demands of the bytes after it. Only the second byte can have narrower bounds
// than 0x80 to 0xBF; that is enough to shut out overlong forms, surrogates and values above
// U+10FFFF.
struct Utf8Lead {
  int continuation_bytes = 0;
  unsigned char lowest_second = 0x80;
  unsigned char highest_second = 0xBF;
};

// The bounds of Unicode's table of well-formed UTF-8 byte sequences.
std::optional<Utf8Lead> utf8_lead(unsigned char byte) {
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (byte >= 0xC2 && byte <= 0xDF) return Utf8Lead{1};
  if (byte == 0xE0) return Utf8Lead{2, 0xA0, 0xBF};
  // Must come before the 0xE1 to 0xEF test, which also covers 0xED and would let encoded
  // surrogates through.
  if (byte == 0xED) return Utf8Lead{2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return Utf8Lead{2};
  if (byte == 0xF0) return Utf8Lead{3, 0x90, 0xBF};
  if (byte == 0xF4) return Utf8Lead{3, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return Utf8Lead{3};
  // Continuation bytes standing alone, 0xC0, 0xC1 and everything from 0xF5 up cannot start a
  // sequence.
  return std::nullopt;
}

bool is_lead_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trail_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Does not check its argument: the caller must pass a value up to 0x10FFFF that is no surrogate.
// U+FFFD, for example, takes the three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t next = 0;
  while (next < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[next]);
    if (byte < 0x80) {
      out += bytes[next++];
      continue;
    }
    const auto lead = utf8_lead(byte);
    std::size_t end = next + 1;
    bool well_formed = lead.has_value();
    if (lead) {
      unsigned char lowest = lead->lowest_second;
      unsigned char highest = lead->highest_second;
      for (int i = 0; i < lead->continuation_bytes; ++i, ++end) {
        const auto continuation = end < bytes.size() ? static_cast<unsigned char>(bytes[end]) : 0;
        if (end >= bytes.size() || continuation < lowest || continuation > highest) {
          well_formed = false;
          break;
        }
        lowest = 0x80;
        highest = 0xBF;
      }
    }
    if (well_formed)
      out.append(bytes.substr(next, end - next));
    else
      append_utf8(out, kReplacementCharacter);
    next = end;
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<char16_t> lead;
  std::size_t next = 0;
  for (; next + 1 < bytes.size(); next += 2) {
    const auto first = static_cast<unsigned char>(bytes[next]);
    const auto second = static_cast<unsigned char>(bytes[next + 1]);
    const auto unit = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    if (lead && is_trail_surrogate(unit)) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
      lead.reset();
      continue;
    }
    if (lead) {
      append_utf8(out, kReplacementCharacter);
      lead.reset();
    }
    if (is_lead_surrogate(unit))
      lead = unit;
    else if (is_trail_surrogate(unit))
      append_utf8(out, kReplacementCharacter);
    else
      append_utf8(out, unit);
  }
  if (lead || next < bytes.size()) append_utf8(out, kReplacementCharacter);
  return out;
}

std::optional<std::string> decode_without_converter(std::string_view bytes, std::string_view encoding) {
  if (encoding == kUtf8Encoding) return decode_utf8(bytes);
  if (encoding == kUtf16LeEncoding) return decode_utf16(bytes, false);
  if (encoding == kUtf16BeEncoding) return decode_utf16(bytes, true);
  // Empty input stays empty; otherwise the length and content of the input make no difference.
  if (encoding == kReplacementEncoding) {
    std::string out;
    if (!bytes.empty()) append_utf8(out, kReplacementCharacter);
    return out;
  }
  if (encoding == "ISO-8859-10") return decode_with_high_half(bytes, kIso8859_10High);
  if (encoding == "ISO-8859-14") return decode_with_high_half(bytes, kIso8859_14High);
  if (encoding == "ISO-8859-16") return decode_with_high_half(bytes, kIso8859_16High);
  return std::nullopt;
}

}  // namespace quillmoor::detail
