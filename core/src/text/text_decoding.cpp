#include "text/text_decoding.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/platform.h"
#include "text/builtin_decoders.h"
#include "text/encoding_labels.h"
#include "text/whitespace.h"

namespace quillmoor::text {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A value that does not start with a quote is returned as it is. In a quoted one a backslash makes
// the next character literal, so "a\"b" gives a"b; a missing closing quote means the rest of the
// value is taken.
std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

struct Sniffed {
  std::string_view label;
  std::size_t mark_length;
};

std::optional<Sniffed> byte_order_mark(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return Sniffed{"utf-8", 3};
  if (body.starts_with("\xFF\xFE")) return Sniffed{"utf-16le", 2};
  if (body.starts_with("\xFE\xFF")) return Sniffed{"utf-16be", 2};
  return std::nullopt;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view parameter =
        content_type.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        equals_ignoring_case(trim_whitespace(parameter.substr(0, equals)), "charset")) {
      return unquote(trim_whitespace(parameter.substr(equals + 1)));
    }
    start = end;
  }
  return {};
}

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding_label) {
  const auto encoding = detail::encoding_for_label(encoding_label);
  if (!encoding) return std::nullopt;
  if (auto decoded = detail::decode_without_converter(bytes, *encoding)) return decoded;
  return platform::decode_with_system_converter(bytes, *encoding);
}

std::string decode_document(std::string_view body, std::string_view content_type) {
  std::string label;
  if (auto mark = byte_order_mark(body)) {
    label = mark->label;
    body.remove_prefix(mark->mark_length);
  } else {
    label = charset_of(content_type);
  }
  if (auto decoded = decode_to_utf8(body, label)) return std::move(*decoded);
  if (auto decoded = decode_to_utf8(body, "utf-8")) return std::move(*decoded);
  return std::string(body);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char second_min = 0x80, second_max = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;
      if (lead == 0xED) second_max = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;
      if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end, and keeps the reads of text[i + k] below in bounds.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char low = k == 1 ? second_min : 0x80;
      const unsigned char high = k == 1 ? second_max : 0xBF;
      if (byte < low || byte > high) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace quillmoor::text
