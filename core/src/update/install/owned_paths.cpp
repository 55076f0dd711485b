#include "update/install/owned_paths.h"

#include "platform/files.h"
#include "platform/temp_names.h"

namespace quillmoor::install {
namespace {

class InstallCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "install"; }
  std::string message(int code) const override {
    switch (static_cast<InstallError>(code)) {
      case InstallError::NothingToInstall: return "the archive holds nothing to install";
      case InstallError::NotOwned: return "refusing to delete a folder the launcher did not create";
      case InstallError::AnotherLauncherUpdating: return "another launcher is updating the game";
      case InstallError::StoppedWhileWaiting: return "stopped while waiting for files in use";
    }
    return "unknown install error";
  }
};

std::filesystem::path sibling_with_suffix(const std::filesystem::path& build_folder, std::string_view suffix) {
  std::filesystem::path name = build_folder.filename();
  name += suffix;
  return build_folder.parent_path() / name;
}

bool names_a_folder_below_root(const std::filesystem::path& path) {
  return path.is_absolute() && path.has_filename() && path.parent_path() != path;
}

}  // namespace

const std::error_category& install_category() {
  static const InstallCategory category;
  return category;
}

std::error_code make_error_code(InstallError error) { return {static_cast<int>(error), install_category()}; }

std::filesystem::path staging_folder_for(const std::filesystem::path& build_folder) {
  return sibling_with_suffix(build_folder, ".incoming");
}

std::filesystem::path previous_build_folder_for(const std::filesystem::path& build_folder) {
  return sibling_with_suffix(build_folder, ".previous");
}

std::filesystem::path range_staging_folder_for(const std::filesystem::path& build_folder) {
  return sibling_with_suffix(build_folder, ".range");
}

std::filesystem::path range_record_file_for(const std::filesystem::path& build_folder) {
  return sibling_with_suffix(build_folder, ".range-record");
}

std::filesystem::path install_record_draft_for(const std::filesystem::path& build_folder) {
  return sibling_with_suffix(build_folder, ".record-draft");
}

std::filesystem::path update_lock_file_for(const std::filesystem::path& build_folder) {
  return sibling_with_suffix(build_folder, ".lock");
}

bool is_owned_temp_folder(const std::filesystem::path& folder) {
  return names_a_folder_below_root(folder) && platform::is_temp_name(platform::path_to_utf8(folder.filename()));
}

bool is_owned_install_sibling(const std::filesystem::path& folder, const std::filesystem::path& build_folder) {
  if (!names_a_folder_below_root(build_folder)) return false;
  return folder == staging_folder_for(build_folder) || folder == previous_build_folder_for(build_folder) ||
         folder == range_staging_folder_for(build_folder);
}

std::error_code remove_owned_tree(const std::filesystem::path& folder, const std::filesystem::path& build_folder) {
  if (!is_owned_temp_folder(folder) && !is_owned_install_sibling(folder, build_folder))
    return make_error_code(InstallError::NotOwned);
  return platform::remove_tree(folder);
}

}  // namespace quillmoor::install
