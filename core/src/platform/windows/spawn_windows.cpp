#include "windows_support.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillmoor::platform {
namespace {

// The standard streams the game inherits, each an inheritable handle: the
// launcher's own where it is inheritable, else a duplicate that is, closed
// once the game has been created.
class StandardStreams {
 public:
  StandardStreams() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) streams_.push_back(inheritable(which));
  }

  HANDLE input() const { return streams_[0]; }
  HANDLE output() const { return streams_[1]; }
  HANDLE error() const { return streams_[2]; }

  // Each handle once, as the handle list requires; empty when the launcher has
  // no standard streams (started from the desktop).
  std::vector<HANDLE> distinct() const {
    std::vector<HANDLE> handles;
    for (HANDLE handle : streams_)
      if (handle != nullptr && std::find(handles.begin(), handles.end(), handle) == handles.end())
        handles.push_back(handle);
    return handles;
  }

 private:
  HANDLE inheritable(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD flags = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetHandleInformation(handle, &flags)) return nullptr;
    if ((flags & HANDLE_FLAG_INHERIT) != 0) return handle;
    for (const auto& duplicate : duplicates_)
      if (duplicate.first == handle) return duplicate.second.get();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return nullptr;
    duplicates_.emplace_back(handle, windows::UniqueHandle{copy});
    return copy;
  }

  std::vector<std::pair<HANDLE, windows::UniqueHandle>> duplicates_;
  std::vector<HANDLE> streams_;
};

// An attribute list that names the only handles a new process inherits.
class InheritedHandleList {
 public:
  static Expected<std::unique_ptr<InheritedHandleList>, std::error_code> make(std::vector<HANDLE> handles) {
    auto list = std::unique_ptr<InheritedHandleList>(new InheritedHandleList(std::move(handles)));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list->storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list->get(), 1, 0, &size)) return unexpected(windows::last_error());
    list->initialized_ = true;
    if (!UpdateProcThreadAttribute(list->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list->handles_.data(),
                                   list->handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return unexpected(windows::last_error());
    return list;
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}

  std::vector<HANDLE> handles_;  // read by the list until it is deleted
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace

// The application name is given, so the system never splits an unquoted path
// with spaces into a program and arguments; the command line is the quoted
// path alone, which the game sees as its argv[0]. CreateProcessW may write into
// the command line, hence the writable copy.
//
// The game inherits the standard streams and nothing else: without a handle
// list it would get every inheritable handle the launcher holds (sockets, the
// files of the update), and hold them open after the launcher has gone.
std::error_code spawn_detached(const std::filesystem::path& executable, const std::filesystem::path& working_dir) {
  const std::wstring application = executable.native();
  std::wstring command_line = L"\"" + application + L"\"";
  const std::wstring folder = working_dir.native();

  const StandardStreams streams;
  const std::vector<HANDLE> inherited = streams.distinct();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::unique_ptr<InheritedHandleList> list;
  if (!inherited.empty()) {
    auto made = InheritedHandleList::make(inherited);
    if (!made) return made.error();
    list = std::move(*made);
    startup.lpAttributeList = list->get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.input();
    startup.StartupInfo.hStdOutput = streams.output();
    startup.StartupInfo.hStdError = streams.error();
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, list ? TRUE : FALSE,
                      list ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, folder.c_str(), &startup.StartupInfo, &process))
    return windows::last_error();
  windows::UniqueHandle process_handle{process.hProcess};
  windows::UniqueHandle thread_handle{process.hThread};
  return {};
}

}  // namespace quillmoor::platform
