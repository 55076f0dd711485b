#include "update/install/update_lock.h"

#include <sstream>
#include <string>

#include "platform/files.h"
#include "quillmoor/logging.h"
#include "update/install/owned_paths.h"

namespace quillmoor::install {
namespace {

// A few recorded paths; anything longer is not ours to read.
constexpr std::size_t kRecordLimit = 64 * 1024;

Expected<bool, std::error_code> is_stale_temp_folder(const std::filesystem::path& folder) {
  if (!install::is_owned_temp_folder(folder)) return false;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error) return unexpected(error);
  if (!std::filesystem::is_directory(status)) return false;
  return platform::owned_by_current_user(folder);
}

}  // namespace

Expected<UpdateLock, UpdateError> UpdateLock::take(const std::filesystem::path& build_folder) {
  if (auto error = platform::create_folders(build_folder.parent_path())) return unexpected(UpdateError::io(error));
  auto locked = platform::LockFile::try_lock(install::update_lock_file_for(build_folder));
  if (!locked) return unexpected(UpdateError::io(locked.error()));
  if (!*locked) return unexpected(UpdateError::io(make_error_code(install::InstallError::AnotherLauncherUpdating)));
  return UpdateLock(std::move(**locked));
}

void UpdateLock::remove_stale_temp_folders() const {
  auto log = logging::get("core");
  auto recorded = file_.read_text(kRecordLimit);
  if (!recorded) {
    log->warn("cannot read the update lock file: {}", recorded.error().message());
    return;
  }
  std::istringstream lines(*recorded);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto folder = platform::path_from_utf8(line);
    if (!folder) continue;
    auto stale = is_stale_temp_folder(*folder);
    if (stale && !*stale) continue;
    const std::error_code error = stale ? install::remove_owned_tree(*folder, {}) : stale.error();
    if (error)
      log->warn("cannot remove the temporary folder {} of an earlier run: {}", line, error.message());
    else
      log->info("removed the temporary folder {} of an earlier run", line);
  }
}

void UpdateLock::record_temp_folder(const std::filesystem::path& temp_folder) {
  if (auto error = file_.write_text(platform::path_to_utf8(temp_folder) + "\n"))
    logging::get("core")->warn("cannot record the temporary folder in the update lock file: {}", error.message());
}

}  // namespace quillmoor::install
