#include "windows_support.h"

// After windows.h.
#include <winhttp.h>

#include "platform/system_proxy.h"

namespace quillmoor::platform {
namespace {

std::wstring wide_from_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Takes a string WinHTTP allocated, and frees it.
std::string take_global(LPWSTR text) {
  if (text == nullptr) return {};
  std::string utf8 = windows::utf8_from_wide(text);
  GlobalFree(text);
  return utf8;
}

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

}  // namespace

std::optional<ProxySettings> user_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  ProxySettings settings;
  settings.auto_detect = config.fAutoDetect != FALSE;
  settings.auto_config_url = take_global(config.lpszAutoConfigUrl);
  settings.proxy = take_global(config.lpszProxy);
  settings.bypass = take_global(config.lpszProxyBypass);
  return settings;
}

std::optional<AutomaticProxy> automatic_proxy(const std::string& address, const ProxySettings& settings) {
  if (!settings.auto_detect && settings.auto_config_url.empty()) return std::nullopt;
  InternetHandle session{WinHttpOpen(L"QuillMoorLauncher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.get() == nullptr) return std::nullopt;
  const std::wstring config_url = wide_from_utf8(settings.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!config_url.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = config_url.c_str();
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // A PAC file behind a login of the player's own domain account.
  options.fAutoLogonIfChallenged = TRUE;
  const std::wstring target = wide_from_utf8(address);
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, &info)) return std::nullopt;
  AutomaticProxy chosen;
  chosen.proxy = take_global(info.lpszProxy);
  chosen.bypass = take_global(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) chosen.proxy.clear();
  return chosen;
}

}  // namespace quillmoor::platform
