#include "quillmoor/game_files_removal.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/files.h"
#include "quillmoor/install_recovery.h"
#include "quillmoor/logging.h"
#include "update/install/install_manifest.h"
#include "update/install/owned_paths.h"
#include "update/install/quick_check.h"
#include "update/install/update_lock.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

EntryKind kind_of(const fs::path& path) {
  auto kind = platform::entry_kind(path);
  // What cannot be looked at is treated as something that is not ours to walk.
  return kind ? *kind : EntryKind::Link;
}

// True when every folder from `root` down to `relative`'s parent is a real
// folder: a listed file behind a link is not the file the launcher installed.
bool reached_without_a_link(const fs::path& root, const fs::path& relative) {
  fs::path folder = root;
  for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
    folder /= *part;
    if (kind_of(folder) != EntryKind::Folder) return false;
  }
  return true;
}

// A file, or a link that took a listed file's place, goes; a folder of that name stays.
void remove_listed(const fs::path& root, const fs::path& relative) {
  if (!reached_without_a_link(root, relative)) return;
  const fs::path path = root / relative;
  const EntryKind kind = kind_of(path);
  if (kind != EntryKind::File && kind != EntryKind::Link) return;
  if (auto error = platform::remove_tree(path))
    logging::get("core")->warn("cannot remove {}: {}", platform::path_to_utf8(path), error.message());
}

// A folder that held listed files goes once it is empty, deepest first.
void remove_emptied_folders(const fs::path& root, const std::set<fs::path>& folders) {
  std::vector<fs::path> deepest_first(folders.begin(), folders.end());
  std::sort(deepest_first.begin(), deepest_first.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& relative : deepest_first) {
    const fs::path path = root / relative;
    if (!reached_without_a_link(root, relative) || kind_of(path) != EntryKind::Folder) continue;
    std::error_code error;
    if (fs::is_empty(path, error) && !error) fs::remove(path, error);
  }
}

void remove_installed(const fs::path& root) {
  std::vector<fs::path> listed{"version.txt", std::string(install::kInstallManifestName)};
  if (auto manifest = install::read_install_manifest(root)) {
    for (const auto& file : manifest->files)
      if (auto relative = install::path_inside_build(file.path)) listed.push_back(std::move(*relative));
  } else {
    logging::get("core")->warn("removing only the version record: {}", manifest.error());
  }
  std::set<fs::path> folders;
  // The manifest goes last: a removal cut short can be run again.
  std::reverse(listed.begin(), listed.end());
  for (const fs::path& relative : listed) {
    remove_listed(root, relative);
    for (fs::path parent = relative.parent_path(); !parent.empty(); parent = parent.parent_path())
      folders.insert(parent);
  }
  remove_emptied_folders(root, folders);
}

void remove_everything_in(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
    if (auto failed = platform::remove_tree(entry->path()))
      logging::get("core")->warn("cannot remove {}: {}", platform::path_to_utf8(entry->path()), failed.message());
}

// Files, links and empty folders below `folder`, never looked into through a link.
void collect_left(const fs::path& root, const fs::path& folder, std::vector<fs::path>& left) {
  std::error_code error;
  bool empty = true;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    empty = false;
    const fs::path path = entry->path();
    if (kind_of(path) == EntryKind::Folder)
      collect_left(root, path, left);
    else
      left.push_back(path.lexically_relative(root));
  }
  if (empty && folder != root) left.push_back(folder.lexically_relative(root) / "");
}

std::vector<fs::path> what_is_left(const fs::path& root) {
  std::vector<fs::path> left;
  if (kind_of(root) == EntryKind::Folder) collect_left(root, root, left);
  std::sort(left.begin(), left.end());
  return left;
}

// The launcher's records and unfinished work beside the build; the error says what stopped it.
std::optional<std::string> remove_launcher_siblings(const fs::path& build_folder) {
  if (auto repaired = recover_interrupted_install(build_folder); !repaired) return repaired.error().message();
  if (auto error = install::remove_owned_tree(install::range_staging_folder_for(build_folder), build_folder))
    return error.message();
  for (const fs::path& record :
       {install::range_record_file_for(build_folder), install::install_record_draft_for(build_folder)}) {
    if (kind_of(record) == EntryKind::File)
      if (auto error = platform::remove_tree(record)) return error.message();
  }
  return std::nullopt;
}

}  // namespace

Expected<std::vector<fs::path>, std::string> remove_game_files(const fs::path& build_folder, GameFilesRemoval what) {
  std::vector<fs::path> left;
  {
    auto lock = install::UpdateLock::take(build_folder);
    if (!lock) return unexpected(lock.error().message());
    lock->remove_stale_temp_folders();
    auto real = platform::real_location(build_folder);
    if (!real) return unexpected("cannot find the game's folder: " + real.error().message());
    // An interrupted install's previous build goes back first, with the files the game wrote into it.
    for (const fs::path& folder : {*real, build_folder})
      if (auto error = remove_launcher_siblings(folder))
        return unexpected("cannot tidy up after an earlier update: " + *error);
    // A game folder that leads to the top of a disk is no folder of the game's to empty.
    if (what == GameFilesRemoval::Everything && real->parent_path() == *real)
      return unexpected("the game's folder leads to " + platform::path_to_utf8(*real) + ", which is not removed whole");
    if (what == GameFilesRemoval::Installed)
      remove_installed(*real);
    else
      remove_everything_in(*real);
    left = what_is_left(*real);
    if (left.empty()) {
      std::error_code error;
      if (kind_of(*real) == EntryKind::Folder) fs::remove(*real, error);
      // A game folder that is a link: the link goes once what it led to is gone.
      if (kind_of(build_folder) == EntryKind::Link) platform::remove_tree(build_folder);
    }
  }
  // The lock file is the launcher's too; a later launcher makes it again.
  std::error_code ignored;
  fs::remove(install::update_lock_file_for(build_folder), ignored);
  return left;
}

}  // namespace quillmoor
