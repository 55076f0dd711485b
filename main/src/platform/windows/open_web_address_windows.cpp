// Opening the web site on Windows: ShellExecuteW with the "open" verb.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h first: the header after it needs its types.
#include <windows.h>

#include <shellapi.h>

#include "platform/open_web_address.h"

namespace quillmoor::shell {
namespace {

std::wstring wide_from_utf8(const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

}  // namespace

// The "open" verb hands the address to whatever the player chose as browser.
void open_web_address(const std::string& address) {
  const std::wstring target = wide_from_utf8(address);
  if (target.empty()) return;
  ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace quillmoor::shell
