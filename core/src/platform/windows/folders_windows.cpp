#include "windows_support.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <vector>

#include "platform/platform.h"
#include "platform/temp_folder.h"
#include "platform/temp_names.h"

namespace quillmoor::platform {
namespace {

// The known-folder text belongs to the caller, who frees it with CoTaskMemFree
// even when the lookup failed.
class KnownFolderText {
 public:
  KnownFolderText() = default;
  KnownFolderText(const KnownFolderText&) = delete;
  KnownFolderText& operator=(const KnownFolderText&) = delete;
  ~KnownFolderText() { CoTaskMemFree(text_); }

  PWSTR* receiver() { return &text_; }
  const wchar_t* get() const { return text_; }

 private:
  PWSTR text_ = nullptr;
};

Expected<std::filesystem::path, std::error_code> known_folder(REFKNOWNFOLDERID id) {
  KnownFolderText folder;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, folder.receiver());
  if (FAILED(result)) return unexpected(std::error_code(static_cast<int>(result), windows::windows_category()));
  if (folder.get() == nullptr) return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::filesystem::path{folder.get()};
}

using TempPathQuery = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W gives SYSTEM processes their own folder; older systems (and
// the import libraries here) lack it, so it is looked up at run time.
TempPathQuery temp_path_query() {
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC query = GetProcAddress(kernel, "GetTempPath2W"))
      return reinterpret_cast<TempPathQuery>(reinterpret_cast<void (*)()>(query));
  }
  return &GetTempPathW;
}

Expected<std::wstring, std::error_code> query_temp_path() {
  const TempPathQuery query = temp_path_query();
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD length = query(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return unexpected(windows::last_error());
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

}  // namespace

// Only the folder the locations use: a redirected Roaming AppData on a share
// that cannot be reached must not keep the game from updating and starting.
Expected<std::filesystem::path, std::error_code> local_data_folder() { return known_folder(FOLDERID_LocalAppData); }

Expected<std::filesystem::path, std::error_code> system_temp_folder() {
  auto text = query_temp_path();
  if (!text) return unexpected(text.error());
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path{*text}, error);
  if (error) return unexpected(error);
  // The query ends the folder with a separator; without it the path joins and prints cleanly.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

Expected<std::filesystem::path, std::error_code> create_temp_folder_in(const std::filesystem::path& parent,
                                                                       const BeforeTempFolder& before_create) {
  return platform::create_with_temp_name(parent, [&before_create](const std::filesystem::path& candidate) {
    if (before_create) before_create(candidate);
    if (CreateDirectoryW(windows::extended_length(candidate).c_str(), nullptr)) return std::error_code{};
    return windows::portable_error(GetLastError());
  });
}

}  // namespace quillmoor::platform
