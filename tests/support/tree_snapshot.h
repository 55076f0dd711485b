#pragma once
// Snapshots of a folder tree, to show that a step wrote nothing outside the
// folders it may write to. Links are recorded, never followed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmoor::test {

struct TreeEntry {
  std::filesystem::file_type type;
  std::uintmax_t size = 0;  // regular files only
  std::int64_t modified = 0;
  bool operator==(const TreeEntry&) const = default;
};

using TreeSnapshot = std::map<std::filesystem::path, TreeEntry>;

TreeSnapshot snapshot_tree(const std::filesystem::path& root);

// Paths added, removed or changed (a folder counts as changed only by its kind),
// leaving out everything inside `allowed`.
std::vector<std::filesystem::path> changes_outside(const TreeSnapshot& before, const TreeSnapshot& after,
                                                   const std::vector<std::filesystem::path>& allowed);

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& content);

}  // namespace quillmoor::test
