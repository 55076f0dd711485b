#include "platform/files.h"
#include "platform/files_in_use.h"

namespace quillmoor::platform {

std::error_code InstallFiles::rename_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::rename_folder(from, to);
}

std::error_code InstallFiles::remove_tree(const std::filesystem::path& path) { return platform::remove_tree(path); }

InstallFiles& system_install_files() {
  static InstallFiles files;
  return files;
}

}  // namespace quillmoor::platform
