#include "windows_support.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/launcher_file.h"

namespace quillmoor::platform {

namespace {

// The per-user entry the installer writes (packaging/windows/quillmoor.nsi).
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillMoor";

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

// One argument as the C runtime splits a command line: quoted, with the
// backslashes before a quote (and before the closing quote) doubled.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Owns a registry key.
class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { RegCloseKey(key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

}  // namespace

Expected<std::filesystem::path, std::error_code> running_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return unexpected(windows::last_error());
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

Expected<ProgramRun, std::error_code> run_program(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds time_limit, std::size_t output_limit) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return unexpected(windows::last_error());
  windows::UniqueHandle output_read{read_end};
  windows::UniqueHandle output_write{write_end};
  SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);
  windows::UniqueHandle nothing{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            &inheritable, OPEN_EXISTING, 0, nullptr)};
  if (!nothing) return unexpected(windows::last_error());

  const std::wstring application = executable.native();
  std::wstring command_line = quoted(application);
  for (const std::string& argument : arguments) command_line += L" " + quoted(wide_from_utf8(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing.get();
  startup.hStdOutput = output_write.get();
  startup.hStdError = nothing.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process))
    return unexpected(windows::last_error());
  windows::UniqueHandle process_handle{process.hProcess};
  windows::UniqueHandle thread_handle{process.hThread};
  output_write.reset();

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    while (PeekNamedPipe(output_read.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      DWORD count = 0;
      if (!ReadFile(output_read.get(), buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr) ||
          count == 0)
        break;
      run.output.append(buffer, std::min<std::size_t>(count, output_limit - std::min(output_limit, run.output.size())));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (WaitForSingleObject(process_handle.get(), 20) == WAIT_OBJECT_0) {
      // What the program wrote last is still in the pipe.
      while (PeekNamedPipe(output_read.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD count = 0;
        if (!ReadFile(output_read.get(), buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr) ||
            count == 0)
          break;
        run.output.append(buffer,
                          std::min<std::size_t>(count, output_limit - std::min(output_limit, run.output.size())));
      }
      DWORD exit_code = 0;
      GetExitCodeProcess(process_handle.get(), &exit_code);
      run.finished = true;
      run.exit_code = static_cast<int>(exit_code);
      return run;
    }
  }
  TerminateProcess(process_handle.get(), 1);
  WaitForSingleObject(process_handle.get(), 5000);
  return run;
}

std::error_code keep_running_file_as(const std::filesystem::path& running, const std::filesystem::path& old) {
  // Write-through: the rename is on the disk before the new file takes the name.
  if (MoveFileExW(windows::extended_length(running).c_str(), windows::extended_length(old).c_str(),
                  MOVEFILE_WRITE_THROUGH))
    return {};
  return windows::portable_error(GetLastError());
}

std::error_code move_file_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(windows::extended_length(from).c_str(), windows::extended_length(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return windows::portable_error(GetLastError());
}

Expected<bool, std::error_code> show_installed_version(std::string_view version) {
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_SET_VALUE, &opened);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return unexpected(windows::system_error(static_cast<DWORD>(status)));
  const RegistryKey key(opened);
  const std::wstring text = wide_from_utf8(version);
  const LSTATUS written =
      RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (written != ERROR_SUCCESS) return unexpected(windows::system_error(static_cast<DWORD>(written)));
  return true;
}

}  // namespace quillmoor::platform
