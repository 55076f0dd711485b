/*
 * Records a folder tree as a sorted map from path to kind, size and write time, then compares two
 * such maps to find paths that differ outside a list of allowed folders. Snapshots hold no file
 * contents, so a change shows up only through those three fields.
 */
#include "tree_snapshot.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace quillmoor::test {
namespace fs = std::filesystem;

namespace {

// symlink_status() looks at the link itself, so a link to a file gets type symlink and keeps size
// and time at 0.
TreeEntry describe(const fs::directory_entry& entry) {
  TreeEntry described{entry.symlink_status().type()};
  if (described.type == fs::file_type::regular) {
    described.size = entry.file_size();
    described.modified = entry.last_write_time().time_since_epoch().count();
  }
  return described;
}

// Compares whole path components: "/a/bc" is not inside "/a/b", while "/a/b" itself is. Give
// `folder` without a trailing slash, which would add an empty last component that no child
// matches.
bool inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

}  // namespace

TreeSnapshot snapshot_tree(const fs::path& root) {
  TreeSnapshot snapshot;
  // A missing root gives an empty snapshot, where the iterator would throw.
  if (!fs::exists(fs::symlink_status(root))) return snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(root)) snapshot[entry.path()] = describe(entry);
  return snapshot;
}

std::vector<fs::path> changes_outside(const TreeSnapshot& before, const TreeSnapshot& after,
                                      const std::vector<fs::path>& allowed) {
  std::set<fs::path> changed;
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    if (found == after.end() || found->second != entry) changed.insert(path);
  }
  for (const auto& [path, entry] : after)
    if (!before.contains(path)) changed.insert(path);

  std::vector<fs::path> outside;
  for (const auto& path : changed) {
    const bool permitted =
        std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& folder) { return inside(path, folder); });
    if (!permitted) outside.push_back(path);
  }
  return outside;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quillmoor::test
