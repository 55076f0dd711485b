#include "update/zip/entry_rules.h"

#include "platform/files.h"

namespace quillmoor::zip {

namespace {

constexpr std::uint8_t kSystemDos = 0;
constexpr std::uint8_t kSystemUnix = 3;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;
// The Unix file-type field of an entry's mode.
constexpr std::uint32_t kUnixFileTypeMask = 0170000;
constexpr std::uint32_t kUnixSymbolicLink = 0120000;
constexpr std::uint32_t kUnixFolder = 0040000;
constexpr std::uint32_t kUnixExecutableBits = 0111;

bool ends_with_separator(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

bool has_parent_component(std::string_view name) {
  while (true) {
    const std::size_t end = name.find_first_of("/\\");
    if (name.substr(0, end) == "..") return true;
    if (end == std::string_view::npos) return false;
    name.remove_prefix(end + 1);
  }
}

}  // namespace

EntryShape shape_of_entry(std::string_view name, const EntryAttributes& attributes) {
  EntryShape shape;
  if (attributes.made_by_system == kSystemUnix) {
    const std::uint32_t mode = attributes.external_attributes >> 16;
    if ((mode & kUnixFileTypeMask) == kUnixSymbolicLink) return {EntryKind::SymbolicLink, 0};
    if ((mode & kUnixFileTypeMask) == kUnixFolder) shape.kind = EntryKind::Folder;
    shape.executable_bits = mode & kUnixExecutableBits;
  } else if (attributes.made_by_system == kSystemDos &&
             (attributes.external_attributes & kDosDirectoryAttribute) != 0) {
    shape.kind = EntryKind::Folder;
  }
  if (ends_with_separator(name)) shape.kind = EntryKind::Folder;
  if (shape.kind == EntryKind::Folder) shape.executable_bits = 0;
  return shape;
}

bool passes_name_check(std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  return name.find(':') == std::string_view::npos && !has_parent_component(name);
}

bool is_unusable_on_this_system(std::string_view name) { return platform::is_unrepresentable_entry_name(name); }

Expected<std::filesystem::path, std::error_code> entry_path(const std::filesystem::path& root, std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  while (!name.empty() && name.back() == '/') name.pop_back();
  auto relative = platform::path_from_utf8(name);
  if (!relative) return relative;
  return root / *relative;
}

bool has_parent_folder(const std::filesystem::path& path) { return path.has_relative_path() && path.has_parent_path(); }

}  // namespace quillmoor::zip
