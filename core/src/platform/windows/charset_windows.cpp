#include "windows_support.h"

#include <array>
#include <climits>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace quillmoor::platform {
namespace {

struct CodePageEntry {
  std::string_view encoding;
  UINT code_page;
  // Used where the system lacks the first one (Wine has no GB18030 code page).
  UINT fallback = 0;
};

// The system's code page for each encoding that the built-in decoders do not
// cover. ISO-8859-8-I is the same bytes as ISO-8859-8 in logical order.
constexpr std::array kCodePages = std::to_array<CodePageEntry>({
    {"IBM866", 866},         {"ISO-8859-2", 28592},
    {"ISO-8859-3", 28593},   {"ISO-8859-4", 28594},
    {"ISO-8859-5", 28595},   {"ISO-8859-6", 28596},
    {"ISO-8859-7", 28597},   {"ISO-8859-8", 28598},
    {"ISO-8859-13", 28603},  {"ISO-8859-15", 28605},
    {"KOI8-R", 20866},       {"KOI8-U", 21866},
    {"macintosh", 10000},    {"x-mac-cyrillic", 10007},
    {"windows-874", 874},    {"windows-1250", 1250},
    {"windows-1251", 1251},  {"windows-1252", 1252},
    {"windows-1253", 1253},  {"windows-1254", 1254},
    {"windows-1255", 1255},  {"windows-1256", 1256},
    {"windows-1257", 1257},  {"windows-1258", 1258},
    {"gb18030", 54936, 936}, {"Big5", 950},
    {"EUC-JP", 20932},       {"ISO-2022-JP", 50220},
    {"Shift_JIS", 932},      {"EUC-KR", 949},
});

const CodePageEntry* code_page_for(std::string_view encoding) {
  for (const auto& entry : kCodePages)
    if (entry.encoding == encoding) return &entry;
  return nullptr;
}

UINT max_char_size(UINT code_page) {
  CPINFO info;
  return GetCPInfo(code_page, &info) ? info.MaxCharSize : 0;
}

// Whole text at once would put the code page's default character (such as
// U+30FB for Shift_JIS) where a sequence is invalid; one character at a time,
// each invalid one becomes U+FFFD. An ASCII byte after a lead byte starts over,
// as the web's decoders do.
std::wstring decode_double_byte(std::string_view bytes, UINT code_page) {
  std::wstring text;
  text.reserve(bytes.size());
  std::size_t next = 0;
  while (next < bytes.size()) {
    const std::size_t length = IsDBCSLeadByteEx(code_page, static_cast<BYTE>(bytes[next])) ? 2 : 1;
    if (next + length > bytes.size()) {
      text += wchar_t{0xFFFD};
      break;
    }
    wchar_t units[2];
    const int count =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data() + next, static_cast<int>(length), units, 2);
    if (count > 0) {
      text.append(units, static_cast<std::size_t>(count));
      next += length;
      continue;
    }
    text += wchar_t{0xFFFD};
    next += length == 2 && static_cast<unsigned char>(bytes[next + 1]) < 0x80 ? 1 : length;
  }
  return text;
}

// For a byte a single-byte code page leaves undefined the system gives a
// private-use character, where the web gives U+FFFD. The multi-byte tables
// map real characters to the private-use area, so they are left alone.
void replace_private_use(std::wstring& text) {
  for (wchar_t& c : text)
    if (c >= 0xE000 && c <= 0xF8FF) c = 0xFFFD;
}

// Without MB_ERR_INVALID_CHARS the system replaces what it cannot decode
// instead of failing. Some code pages (50220 among them) accept no flags at all.
std::optional<std::string> decode_with_code_page(std::string_view bytes, UINT code_page) {
  if (bytes.empty()) return std::string{};
  if (bytes.size() > static_cast<std::size_t>(INT_MAX / 2)) return std::nullopt;
  const UINT char_size = max_char_size(code_page);
  if (char_size == 0) return std::nullopt;
  if (char_size == 2) return windows::utf8_from_wide(decode_double_byte(bytes, code_page));
  const int length = static_cast<int>(bytes.size());
  const int size = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(code_page, 0, bytes.data(), length, text.data(), size) != size) return std::nullopt;
  if (char_size == 1) replace_private_use(text);
  return windows::utf8_from_wide(text);
}

}  // namespace

std::optional<std::string> decode_with_system_converter(std::string_view bytes, std::string_view encoding) {
  const CodePageEntry* entry = code_page_for(encoding);
  if (entry == nullptr) return std::nullopt;
  if (auto decoded = decode_with_code_page(bytes, entry->code_page)) return decoded;
  if (entry->fallback == 0) return std::nullopt;
  return decode_with_code_page(bytes, entry->fallback);
}

}  // namespace quillmoor::platform
