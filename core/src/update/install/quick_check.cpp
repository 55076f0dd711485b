#include "update/install/quick_check.h"

#include <algorithm>

#include "platform/files.h"
#include "update/install/install_manifest.h"

namespace quillmoor::install {

namespace {

namespace fs = std::filesystem;

// A listed path that leaves the build folder cannot have come from an install.
bool lies_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  for (const auto& part : relative)
    if (part == "..") return false;
  return true;
}

bool as_installed(const fs::path& path, const InstalledFile& recorded) {
  const auto identity = platform::file_identity(path);
  return identity && identity->regular && identity->size == recorded.size && identity->mtime_ns == recorded.mtime_ns;
}

}  // namespace

Expected<std::vector<std::string>, std::string> files_not_as_installed(const fs::path& build_folder) {
  auto manifest = read_install_manifest(build_folder);
  if (!manifest) return unexpected(std::move(manifest).error());
  std::vector<std::string> differing;
  for (const auto& file : manifest->files) {
    auto relative = platform::path_from_utf8(file.path);
    if (!relative || !lies_inside(*relative))
      return unexpected("the install manifest lists a path outside the build: " + file.path);
    if (!as_installed(build_folder / *relative, file)) differing.push_back(file.path);
  }
  std::sort(differing.begin(), differing.end());
  return differing;
}

}  // namespace quillmoor::install
