#include "windows_support.h"

// After windows.h.
#include <restartmanager.h>
#include <tlhelp32.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/files_in_use.h"

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;
using windows::extended_length;
using windows::system_error;

// Enough for the Restart Manager to name who holds a folder; a build with more
// files is named by its first ones.
constexpr std::size_t kMostFilesAsked = 10'000;

// A path as a player writes it: "\\?\C:\..." as "C:\...", "\\?\UNC\server\..." as "\\server\...".
std::wstring without_long_prefix(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// Ends the Restart Manager session it was given.
class RestartManagerSession {
 public:
  static std::optional<RestartManagerSession> start() {
    DWORD handle = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&handle, 0, key) != ERROR_SUCCESS) return std::nullopt;
    return RestartManagerSession(handle);
  }
  RestartManagerSession(RestartManagerSession&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  RestartManagerSession& operator=(RestartManagerSession&&) = delete;
  RestartManagerSession(const RestartManagerSession&) = delete;
  RestartManagerSession& operator=(const RestartManagerSession&) = delete;
  ~RestartManagerSession() {
    if (handle_ != kNone) RmEndSession(handle_);
  }
  DWORD get() const { return handle_; }

 private:
  static constexpr DWORD kNone = 0xFFFFFFFF;
  explicit RestartManagerSession(DWORD handle) : handle_(handle) {}
  DWORD handle_;
};

std::optional<std::wstring> image_path(DWORD process_id) {
  windows::UniqueHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id)};
  if (!process) return std::nullopt;
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return std::nullopt;
  path.resize(size);
  return path;
}

std::string image_name(DWORD process_id, std::wstring_view fallback) {
  if (auto path = image_path(process_id)) return path_to_utf8(fs::path(*path).filename());
  return windows::utf8_from_wide(fallback);
}

// The processes that the Restart Manager finds using any of `files`; nothing
// where it cannot answer.
std::optional<std::vector<RunningProcess>> restart_manager_users(const std::vector<std::wstring>& files) {
  auto session = RestartManagerSession::start();
  if (!session) return std::nullopt;
  // It takes the names as a player writes them, without the long-path prefix.
  std::vector<std::wstring> plain;
  for (const auto& file : files) plain.push_back(without_long_prefix(file));
  std::vector<LPCWSTR> names;
  for (const auto& file : plain) names.push_back(file.c_str());
  if (RmRegisterResources(session->get(), static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::vector<RM_PROCESS_INFO> found(8);
  DWORD status = ERROR_MORE_DATA;
  // The list can grow between two calls; a few tries settle it.
  for (int tries = 0; status == ERROR_MORE_DATA && tries < 4; ++tries) {
    UINT needed = 0;
    UINT count = static_cast<UINT>(found.size());
    DWORD reasons = 0;
    status = RmGetList(session->get(), &needed, &count, found.data(), &reasons);
    if (status == ERROR_MORE_DATA) found.resize(needed + 4);
    if (status == ERROR_SUCCESS) found.resize(count);
  }
  if (status != ERROR_SUCCESS) return std::nullopt;
  std::vector<RunningProcess> users;
  const DWORD self = GetCurrentProcessId();
  for (const auto& info : found) {
    const DWORD id = info.Process.dwProcessId;
    if (id != self) users.push_back({image_name(id, info.strAppName), static_cast<std::uint32_t>(id)});
  }
  return users;
}

std::string comparable_native(const fs::path& path) {
  return comparable_path(fs::path(without_long_prefix(path.native())).lexically_normal());
}

bool lies_at_or_below(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// The processes whose executable is `path` or lies below it.
std::vector<RunningProcess> processes_started_from(const fs::path& path) {
  std::vector<RunningProcess> found;
  windows::UniqueHandle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (!snapshot) return found;
  const std::string root = comparable_native(fs::absolute(path));
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) continue;
    const auto image = image_path(entry.th32ProcessID);
    if (image && lies_at_or_below(comparable_native(*image), root))
      found.push_back({path_to_utf8(fs::path(*image).filename()), static_cast<std::uint32_t>(entry.th32ProcessID)});
  }
  return found;
}

bool is_held(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Asking for delete access is what a move or delete asks: it fails while
// another handle is open without FILE_SHARE_DELETE.
std::optional<DWORD> delete_access_refused(const std::wstring& target) {
  windows::UniqueHandle handle{
      CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (handle) return std::nullopt;
  const DWORD error = GetLastError();
  if (is_held(error)) return error;
  return std::nullopt;
}

// Visits `folder` and everything below it, without following links, until
// `visit` returns true.
template <typename Visit>
bool visit_tree(const std::wstring& folder, Visit& visit) {
  if (visit(folder, true)) return true;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool stop = false;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring child = folder + L"\\" + found.cFileName;
    const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    stop = is_folder ? visit_tree(child, visit) : visit(child, false);
  } while (!stop && FindNextFileW(find, &found));
  FindClose(find);
  return stop;
}

std::vector<std::wstring> files_at(const fs::path& path) {
  std::vector<std::wstring> files;
  auto collect = [&files](const std::wstring& name, bool is_folder) {
    if (!is_folder) files.push_back(name);
    return files.size() >= kMostFilesAsked;
  };
  const std::wstring target = extended_length(path);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return files;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {target};
  visit_tree(target, collect);
  return files;
}

}  // namespace

bool is_file_in_use(const std::error_code& error) {
  if (error.category() != windows::windows_category()) return false;
  const auto code = static_cast<DWORD>(error.value());
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

std::vector<std::error_code> file_in_use_errors() {
  return {system_error(ERROR_SHARING_VIOLATION), system_error(ERROR_ACCESS_DENIED), system_error(ERROR_LOCK_VIOLATION)};
}

std::optional<HeldFile> InstallFiles::first_held_file(const fs::path& folder) {
  std::optional<HeldFile> held;
  auto probe = [&held](const std::wstring& name, bool) {
    if (auto error = delete_access_refused(name))
      held = HeldFile{fs::path(without_long_prefix(name)), system_error(*error)};
    return held.has_value();
  };
  visit_tree(extended_length(folder), probe);
  return held;
}

std::vector<RunningProcess> InstallFiles::processes_using(const fs::path& path) {
  const auto files = files_at(path);
  if (!files.empty()) {
    if (auto users = restart_manager_users(files); users && !users->empty()) return *users;
  }
  return processes_started_from(path);
}

std::vector<RunningProcess> InstallFiles::game_processes(const fs::path& executable, const fs::path&) {
  // Where the Restart Manager names none (or is missing, or a stub as in Wine), a game started from its executable
  // still counts.
  if (auto users = restart_manager_users({extended_length(executable)}); users && !users->empty()) return *users;
  return processes_started_from(executable);
}

}  // namespace quillmoor::platform
