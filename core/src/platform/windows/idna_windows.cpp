// Domain-to-ASCII through the system's IdnToAscii, label by label.
//
// Where it differs from the UTS #46 processing the URL Standard asks for:
// - labels are converted one at a time, so that empty labels and labels or
//   domains beyond the DNS length limits pass, as the URL Standard wants;
//   IdnToAscii refuses both when given a whole domain. The right-to-left rule
//   is therefore checked per label, not across the domain;
// - a result label longer than 63 characters is refused by IdnToAscii;
// - all-ASCII labels are only lowercased ("xn--" labels are not decoded and
//   checked);
// - the mapping and the treatment of deviation characters (ß, ς, ZWJ, ZWNJ)
//   are the system's: Windows 8 and later follow IDNA2008 with UTS #46
//   mapping, Wine follows IDNA2003, which maps ß to "ss".

#include "windows_support.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillmoor::platform {
namespace {

std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  if (text.empty()) return std::wstring{};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
  return wide;
}

// UTS #46 maps the ideographic and full-width full stops to ".".
bool is_label_separator(wchar_t c) { return c == L'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

std::vector<std::wstring> split_labels(const std::wstring& domain) {
  std::vector<std::wstring> labels(1);
  for (const wchar_t c : domain) {
    if (is_label_separator(c))
      labels.emplace_back();
    else
      labels.back() += c;
  }
  return labels;
}

bool is_ascii(const std::wstring& label) {
  return std::all_of(label.begin(), label.end(), [](wchar_t c) { return c < 0x80; });
}

std::string ascii_lowercase(const std::wstring& label) {
  std::string out;
  out.reserve(label.size());
  for (const wchar_t c : label) out += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
  return out;
}

// No IDN_ALLOW_UNASSIGNED: an unassigned code point fails the label.
std::optional<std::string> label_to_ascii(const std::wstring& label) {
  if (label.empty()) return std::string{};
  if (is_ascii(label)) return ascii_lowercase(label);
  const int length = static_cast<int>(label.size());
  const int size = IdnToAscii(0, label.c_str(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(size), L'\0');
  if (IdnToAscii(0, label.c_str(), length, ascii.data(), size) != size) return std::nullopt;
  if (!is_ascii(ascii)) return std::nullopt;
  return ascii_lowercase(ascii);
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const auto wide = wide_from_utf8(domain);
  if (!wide) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& label : split_labels(*wide)) {
    const auto ascii = label_to_ascii(label);
    if (!ascii) return std::nullopt;
    if (!first) out += '.';
    out += *ascii;
    first = false;
  }
  return out;
}

}  // namespace quillmoor::platform
