// A build folder's files and folders as archive entries (POSIX: the publisher runs on the studio's Linux machines).
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "chunked_zip.h"

namespace quillmoor::publish {

namespace {

namespace fs = std::filesystem;

// The modification time as the DOS date and time a ZIP records, in local time as zip writes it.
std::uint32_t dos_time_of(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0x00210000;
  const std::time_t seconds = status.st_mtime;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return 0x00210000;
  const std::uint32_t date = ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday;
  const std::uint32_t time = (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2);
  return (date << 16) | time;
}

}  // namespace

Expected<std::vector<SourceEntry>, std::string> entries_of_folder(const fs::path& folder) {
  std::vector<SourceEntry> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, error), end;
       !error && it != end; it.increment(error)) {
    struct stat status{};
    if (::stat(it->path().c_str(), &status) != 0)
      return unexpected(fmt::format("cannot read {}", it->path().string()));
    SourceEntry entry;
    entry.name = it->path().lexically_relative(folder).generic_string();
    entry.unix_mode = status.st_mode;
    entry.dos_time = dos_time_of(it->path());
    if (S_ISDIR(status.st_mode)) {
      entry.name += '/';
    } else if (S_ISREG(status.st_mode)) {
      entry.file = it->path();
      entry.from_file = true;
    } else {
      continue;  // sockets and the like, which zip leaves out too
    }
    entries.push_back(std::move(entry));
  }
  if (error) return unexpected(fmt::format("cannot read {}: {}", folder.string(), error.message()));
  std::sort(entries.begin(), entries.end(), [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace quillmoor::publish
