#pragma once
// Guards for recursive deletes: the launcher removes only folders it made itself.

#include <filesystem>
#include <system_error>

namespace quillmoor::install {

enum class InstallError {
  NothingToInstall = 1,
  NotOwned = 2,
  AnotherLauncherUpdating = 3,
  StoppedWhileWaiting = 4,
};
const std::error_category& install_category();
std::error_code make_error_code(InstallError error);

// Siblings of the build folder that an install uses; fixed names so that the
// next run can find what an interrupted one left.
std::filesystem::path staging_folder_for(const std::filesystem::path& build_folder);
std::filesystem::path previous_build_folder_for(const std::filesystem::path& build_folder);
// Where an update by byte ranges assembles the new build; kept apart from the
// staging sibling so that the repair of an interrupted install leaves it alone.
std::filesystem::path range_staging_folder_for(const std::filesystem::path& build_folder);
// The record of what an interrupted update by ranges finished in its staging
// folder: beside that folder, so that no archive entry can name it.
std::filesystem::path range_record_file_for(const std::filesystem::path& build_folder);
// Where the install manifest's refreshed record is written before it is renamed
// into the build: beside it, so that a kill leaves nothing in the build.
std::filesystem::path install_record_draft_for(const std::filesystem::path& build_folder);
// The lock file that keeps a second launcher out while one updates the build.
std::filesystem::path update_lock_file_for(const std::filesystem::path& build_folder);

// A ".tmpXXXXXX" folder of the launcher's own.
bool is_owned_temp_folder(const std::filesystem::path& folder);
// The staging, range-staging or previous-build sibling of `build_folder`.
bool is_owned_install_sibling(const std::filesystem::path& folder, const std::filesystem::path& build_folder);

// Removes `folder` with everything inside, after checking that it is ours (see the
// two predicates above); a missing folder is not an error.
std::error_code remove_owned_tree(const std::filesystem::path& folder, const std::filesystem::path& build_folder);

}  // namespace quillmoor::install

template <>
struct std::is_error_code_enum<quillmoor::install::InstallError> : std::true_type {};
