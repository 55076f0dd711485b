#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "platform/files_in_use.h"

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;

// The folder as the kernel names it in /proc: absolute, links resolved.
fs::path kernel_form(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path, error) : resolved;
}

bool lies_at_or_below(const fs::path& target, const fs::path& folder) {
  const std::string& text = target.native();
  const std::string& root = folder.native();
  if (!text.starts_with(root)) return false;
  return text.size() == root.size() || text[root.size()] == '/';
}

// A link's target in /proc; a deleted file's name ends in " (deleted)".
std::optional<fs::path> link_target(const fs::path& link) {
  std::error_code error;
  fs::path target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  std::string text = target.native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(std::move(text));
}

std::string process_name(const fs::path& process_folder) {
  if (auto executable = link_target(process_folder / "exe"); executable && executable->has_filename())
    return executable->filename().string();
  std::ifstream comm(process_folder / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Every other process, by its /proc folder and id; processes that end while
// they are looked at are simply not seen.
template <typename Visit>
void for_each_other_process(Visit visit) {
  std::error_code error;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::uint32_t id = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (parsed != std::errc{} || rest != name.data() + name.size() || id == self) continue;
    visit(entry->path(), id);
  }
}

bool runs_from(const fs::path& process_folder, const fs::path& folder) {
  const auto executable = link_target(process_folder / "exe");
  return executable && lies_at_or_below(*executable, folder);
}

bool holds_open(const fs::path& process_folder, const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator fd(process_folder / "fd", error), end; !error && fd != end; fd.increment(error)) {
    if (const auto target = link_target(fd->path()); target && lies_at_or_below(*target, folder)) return true;
  }
  return false;
}

}  // namespace

bool is_file_in_use(const std::error_code& error) {
  return error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy;
}

std::vector<std::error_code> file_in_use_errors() {
  return {std::make_error_code(std::errc::device_or_resource_busy), std::make_error_code(std::errc::text_file_busy)};
}

std::optional<HeldFile> InstallFiles::first_held_file(const fs::path&) { return std::nullopt; }

std::vector<RunningProcess> InstallFiles::processes_using(const fs::path& path) {
  const fs::path folder = kernel_form(path);
  std::vector<RunningProcess> found;
  for_each_other_process([&](const fs::path& process, std::uint32_t id) {
    if (runs_from(process, folder) || holds_open(process, folder)) found.push_back({process_name(process), id});
  });
  return found;
}

// A game that runs has not opened every file it will read: a swap under it
// would succeed on Linux and still leave it without them.
std::vector<RunningProcess> InstallFiles::game_processes(const fs::path&, const fs::path& build_folder) {
  const fs::path folder = kernel_form(build_folder);
  std::vector<RunningProcess> found;
  for_each_other_process([&](const fs::path& process, std::uint32_t id) {
    if (runs_from(process, folder)) found.push_back({process_name(process), id});
  });
  return found;
}

}  // namespace quillmoor::platform
