#include <string>

#include "platform/message_inserts.h"
#include "windows_support.h"

namespace quillmoor::platform::windows {
namespace {

std::string message_of(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  // Read with the inserts ignored: nothing fills them, so they are taken out.
  std::wstring text = without_inserts(std::wstring_view(buffer, length));
  LocalFree(buffer);
  // The system ends its texts with ".\r\n"; a message is shown inside a line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return utf8_from_wide(text);
}

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  // The cast restores codes stored as negative numbers, such as HRESULT failures.
  std::string message(int code) const override { return message_of(static_cast<DWORD>(code)); }
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& windows_category() {
  // Categories compare by address, so every error code has to share this one instance.
  static const WindowsCategory category;
  return category;
}

}  // namespace quillmoor::platform::windows
