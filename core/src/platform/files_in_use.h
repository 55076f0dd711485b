#pragma once
// Files that other programs hold: which failures pass once they let go, which
// processes hold them, and whether the game still runs. The install's moves
// and deletes go through `InstallFiles`, so that tests can give the errors
// Windows gives (a folder that will not move while a file in it is open),
// which neither Linux nor Wine reproduces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillmoor::platform {

// A process as a player knows it: the file name of its executable, its id.
struct RunningProcess {
  std::string name;
  std::uint32_t id = 0;
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

// A file another program holds open, and the error a move or delete met.
struct HeldFile {
  std::filesystem::path path;
  std::error_code error;
};

// Whether a rename or delete failed because another program holds a file,
// and so may pass once it lets go: on Windows ERROR_SHARING_VIOLATION,
// ERROR_ACCESS_DENIED (a folder with an open file inside, a file whose delete
// is pending) and ERROR_LOCK_VIOLATION; on POSIX EBUSY and ETXTBSY.
bool is_file_in_use(const std::error_code& error);
// Those errors as this system gives them.
std::vector<std::error_code> file_in_use_errors();

// What the install does to the build folder and its siblings, and what it
// asks about other programs. The system's own by default; a test derives from
// it to fail an operation the way another system would.
class InstallFiles {
 public:
  virtual ~InstallFiles() = default;

  // platform::rename_folder and platform::remove_tree.
  virtual std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code remove_tree(const std::filesystem::path& path);
  // The first file below `folder` that another program holds so that it can
  // be neither moved nor deleted (Windows: opened without FILE_SHARE_DELETE);
  // a folder holding one will not move. Never one on POSIX, whose renames and
  // deletes ignore open files.
  virtual std::optional<HeldFile> first_held_file(const std::filesystem::path& folder);
  // The processes that hold `path` or a file below it open, or run from it:
  // the Restart Manager on Windows, then (where it is missing or names none)
  // the processes whose executable lies there; /proc on Linux.
  virtual std::vector<RunningProcess> processes_using(const std::filesystem::path& path);
  // The processes of the installed game: on Windows those the Restart Manager
  // finds using `executable` (where it names none, those started from it); on
  // Linux every process whose executable lies inside `build_folder`.
  virtual std::vector<RunningProcess> game_processes(const std::filesystem::path& executable,
                                                     const std::filesystem::path& build_folder);
};

// The system's own, shared; it holds no state.
InstallFiles& system_install_files();

}  // namespace quillmoor::platform
