// Taking the unfilled inserts out of a system message text.
#include "platform/message_inserts.h"

namespace quillmoor::platform {
namespace {

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// After "%" at `at`: how many characters the escape takes, and what stands for it.
std::size_t escape_length(std::wstring_view text, std::size_t at, std::wstring& replacement) {
  const std::size_t next = at + 1;
  if (next >= text.size()) {
    return 1;
  }
  const wchar_t c = text[next];
  if (c == L'%' || c == L'n' || c == L'r' || c == L't' || c == L'.' || c == L'!') {
    replacement = c == L'%' ? L"%" : c == L'.' ? L"." : c == L'!' ? L"!" : L" ";
    return 2;
  }
  if (!is_digit(c) || c == L'0') {
    return 1;  // a lone percent sign is text
  }
  std::size_t end = next + 1;
  if (end < text.size() && is_digit(text[end])) {
    ++end;  // %1 to %99
  }
  if (end < text.size() && text[end] == L'!') {
    if (const std::size_t close = text.find(L'!', end + 1); close != std::wstring_view::npos) {
      end = close + 1;
    }
  }
  return end - at;
}

bool is_space(wchar_t c) { return c == L' ' || c == L'\t'; }
bool is_closing_punctuation(wchar_t c) { return c == L'.' || c == L',' || c == L':' || c == L';' || c == L')'; }

// One space where removal left several, none before closing punctuation or at the ends.
std::wstring tidy_spaces(const std::wstring& text) {
  std::wstring tidy;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (is_space(c)) {
      const bool at_end = i + 1 == text.size();
      if (tidy.empty() || is_space(tidy.back()) || at_end || is_closing_punctuation(text[i + 1]) ||
          is_space(text[i + 1])) {
        continue;
      }
      if (tidy.back() == L'(') {
        continue;
      }
    }
    tidy.push_back(c);
  }
  return tidy;
}

}  // namespace

std::wstring without_inserts(std::wstring_view text) {
  std::wstring result;
  bool removed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != L'%') {
      result.push_back(text[i++]);
      continue;
    }
    std::wstring replacement;
    const std::size_t length = escape_length(text, i, replacement);
    if (length == 1) {
      result.push_back(text[i++]);
      continue;
    }
    removed = removed || replacement.empty();
    result += replacement;
    i += length;
  }
  return removed ? tidy_spaces(result) : result;
}

}  // namespace quillmoor::platform
