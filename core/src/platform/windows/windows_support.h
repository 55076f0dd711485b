#pragma once
// Small pieces shared by the Windows platform files: error codes, handle
// ownership and the text forms of paths.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillmoor::platform::windows {

// Windows error codes with their text from FormatMessageW in UTF-8, so that a
// player reads them in the system's language whatever the ANSI code page; they
// compare with std::errc as the runtime's system category does.
const std::error_category& windows_category();

inline std::error_code system_error(DWORD code) { return {static_cast<int>(code), windows_category()}; }
inline std::error_code last_error() { return system_error(GetLastError()); }

// The codes the shared code compares with std::errc, given their portable form.
inline std::error_code portable_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_NOT_SAME_DEVICE: return std::make_error_code(std::errc::cross_device_link);
    default: return system_error(code);
  }
}

// Owns a kernel object handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, INVALID_HANDLE_VALUE));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (*this) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD instead of failing.
// Writes every byte to a file handle, repeating partial writes. WriteFile counts
// in DWORD; a gigabyte per call stays well inside it.
inline std::error_code write_all_to(HANDLE handle, const void* data, std::size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(handle, next, chunk, &written, nullptr)) return last_error();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    next += written;
    size -= written;
  }
  return {};
}

inline std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

// The path in extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\..."),
// which the file functions take beyond MAX_PATH characters. Such a path is
// used as it is, so it is made absolute, normal and backslash-separated first.
inline std::wstring extended_length(const std::filesystem::path& path) {
  std::wstring text = path.native();
  if (text.starts_with(L"\\\\?\\")) return text;
  std::error_code ignored;
  std::filesystem::path full = std::filesystem::absolute(path, ignored);
  if (ignored) full = path;
  text = full.lexically_normal().make_preferred().native();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  if (text.starts_with(L"\\\\.\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

}  // namespace quillmoor::platform::windows
