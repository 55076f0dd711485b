#include "update/install/quick_check.h"

#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "update/install/install_manifest.h"

namespace quillmoor::install {

namespace {

namespace fs = std::filesystem;

// A listed path that leaves the build folder cannot have come from an install.
// Read off the record's "/" text: every start looks at every path.
bool lies_inside(std::string_view recorded, const fs::path& relative) {
  if (recorded.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  for (std::size_t start = 0; start <= recorded.size();) {
    const std::size_t end = std::min(recorded.find_first_of("/\\", start), recorded.size());
    if (recorded.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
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
    if (!relative || !lies_inside(file.path, *relative))
      return unexpected("the install manifest lists a path outside the build: " + file.path);
    if (!as_installed(build_folder / *relative, file)) differing.push_back(file.path);
  }
  std::sort(differing.begin(), differing.end());
  return differing;
}

}  // namespace quillmoor::install
