#pragma once
// One launcher at a time updates a build folder. The lock is a file next to
// the build folder, held for the whole update; the system lets go of it when
// the process ends, a crash included. The file also names the temporary
// folder of the run that holds it, so that the next run can remove what a
// killed run left in the system's temporary folder.

#include <filesystem>
#include <optional>

#include "platform/storage.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::install {

class UpdateLock {
 public:
  // IoError "another launcher is updating the game" when another process holds it.
  static Expected<UpdateLock, UpdateError> take(const std::filesystem::path& build_folder);

  // Removes the temporary folders that earlier runs recorded and left behind:
  // launcher-named, owned by this user, and no longer held by any run, since
  // every run records its folder under this lock.
  void remove_stale_temp_folders() const;
  // Records this run's temporary folder, in place of what the file held: a
  // name before its folder exists, so that a kill cannot leave one unrecorded.
  void record_temp_folder(const std::filesystem::path& temp_folder);

 private:
  explicit UpdateLock(platform::LockFile file) : file_(std::move(file)) {}
  platform::LockFile file_;
};

}  // namespace quillmoor::install
