#include "update/install/quick_check.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "update/install/install_manifest.h"

namespace quillmoor::install {

namespace {

namespace fs = std::filesystem;

bool as_installed(const fs::path& path, const InstalledFile& recorded) {
  const auto identity = platform::file_identity(path);
  return identity && identity->regular && identity->size == recorded.size && identity->mtime_ns == recorded.mtime_ns;
}

// What one look at files [first, last) found: each file's verdict, or the path
// that leaves the build.
struct Looked {
  std::optional<std::string> outside;
};

Looked look_at(const fs::path& build_folder, const std::vector<InstalledFile>& files, std::size_t first,
               std::size_t last, std::vector<char>& intact) {
  for (std::size_t i = first; i < last; ++i) {
    const InstalledFile& file = files[i];
    const auto relative = path_inside_build(file.path);
    if (!relative) return Looked{file.path};
    intact[i] = as_installed(build_folder / *relative, file);
  }
  return {};
}

// A few threads share a large build: the time goes into the system's file
// look-ups, which run side by side.
constexpr std::size_t kFilesPerThread = 2500;
constexpr std::size_t kMostThreads = 4;

}  // namespace

// Read off the record's text: every start looks at every path.
std::optional<fs::path> path_inside_build(std::string_view recorded) {
  if (recorded.empty()) return std::nullopt;
  for (std::size_t start = 0; start <= recorded.size();) {
    const std::size_t end = std::min(recorded.find_first_of("/\\", start), recorded.size());
    if (recorded.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  auto relative = platform::path_from_utf8(recorded);
  if (!relative || relative->is_absolute() || relative->has_root_name()) return std::nullopt;
  return std::move(*relative);
}

Expected<std::vector<std::string>, std::string> files_not_as_installed(const fs::path& build_folder) {
  auto manifest = read_install_manifest(build_folder);
  if (!manifest) return unexpected(std::move(manifest).error());
  const auto& files = manifest->files;
  std::vector<char> intact(files.size(), 0);
  const std::size_t threads = std::clamp<std::size_t>(files.size() / kFilesPerThread, 1, kMostThreads);
  const std::size_t share = (files.size() + threads - 1) / threads;
  std::vector<Looked> looked(threads);
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back([&, t] {
        looked[t] = look_at(build_folder, files, t * share, std::min(files.size(), (t + 1) * share), intact);
      });
    looked[0] = look_at(build_folder, files, 0, std::min(files.size(), share), intact);
  }
  for (const auto& part : looked)
    if (part.outside) return unexpected("the install manifest lists a path outside the build: " + *part.outside);
  std::vector<std::string> differing;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!intact[i]) differing.push_back(files[i].path);
  std::sort(differing.begin(), differing.end());
  return differing;
}

}  // namespace quillmoor::install
