#include "windows_support.h"

#include <string>

#include "platform/platform.h"

namespace quillmoor::platform {

// The application name is given, so the system never splits an unquoted path
// with spaces into a program and arguments; the command line is the quoted
// path alone, which the game sees as its argv[0]. CreateProcessW may write into
// the command line, hence the writable copy.
std::error_code spawn_detached(const std::filesystem::path& executable, const std::filesystem::path& working_dir) {
  const std::wstring application = executable.native();
  std::wstring command_line = L"\"" + application + L"\"";
  const std::wstring folder = working_dir.native();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                      &startup, &process))
    return windows::last_error();
  windows::UniqueHandle process_handle{process.hProcess};
  windows::UniqueHandle thread_handle{process.hThread};
  return {};
}

}  // namespace quillmoor::platform
