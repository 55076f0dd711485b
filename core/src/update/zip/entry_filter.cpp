#include "update/zip/entry_filter.h"

#include <unordered_map>

#include <fmt/format.h>

#include "platform/files.h"
#include "quillmoor/logging.h"
#include "update/install/install_manifest.h"
#include "update/zip/zip_records.h"

namespace quillmoor::zip {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoParentMessage = "all full entry paths should have parent paths";

UpdateError unusable_name(std::string_view name) {
  return UpdateError::io(std::make_error_code(std::errc::invalid_argument),
                         fmt::format("the archive entry \"{}\" has a name this system cannot create", name));
}

// The install manifest lives at the build's root: an entry there would be overwritten by it.
bool is_kept_by_the_launcher(const fs::path& relative) {
  return !relative.empty() && platform::comparable_path(*relative.begin()) ==
                                  platform::comparable_path(fs::path(std::string(install::kInstallManifestName)));
}

struct Landing {
  std::string_view name;
  EntryKind kind;
};

// Two entries on one path would install whichever comes last on one source and
// something else on another; two folder entries are the same folder.
Expected<void, UpdateError> check_paths(std::span<const EntryFacts> entries,
                                        const std::vector<AcceptedEntry>& accepted) {
  std::unordered_map<std::string, Landing> landings;
  landings.reserve(accepted.size());
  for (const AcceptedEntry& entry : accepted) {
    const Landing landing{entries[entry.index].name, entry.shape.kind};
    auto [found, added] = landings.emplace(platform::comparable_path(entry.relative), landing);
    if (!added && !(found->second.kind == EntryKind::Folder && landing.kind == EntryKind::Folder))
      return unexpected(zip::damaged_archive(
          fmt::format("entries \"{}\" and \"{}\" land on the same path", found->second.name, landing.name)));
  }
  for (const AcceptedEntry& entry : accepted) {
    for (fs::path folder = entry.relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      const auto found = landings.find(platform::comparable_path(folder));
      if (found != landings.end() && found->second.kind != EntryKind::Folder)
        return unexpected(zip::damaged_archive(
            fmt::format("entry \"{}\" lies inside the file \"{}\"", entries[entry.index].name, found->second.name)));
      if (!folder.has_parent_path()) break;
    }
  }
  return {};
}

}  // namespace

Expected<std::vector<AcceptedEntry>, UpdateError> filter_entries(std::span<const EntryFacts> entries,
                                                                 const UnpackCheck* check) {
  std::vector<AcceptedEntry> accepted;
  accepted.reserve(entries.size());
  const fs::path root("root");
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string_view name = entries[index].name;
    if (!passes_name_check(name)) {
      logging::get("core")->warn("skipped archive entry \"{}\": its name leaves the build folder", name);
      continue;
    }
    if (is_unusable_on_this_system(name)) return unexpected(unusable_name(name));
    auto formed = entry_path(root, std::string(name));
    if (!formed) return unexpected(UpdateError::io(formed.error()));
    if (!has_parent_folder(*formed)) return unexpected(UpdateError::custom(kNoParentMessage));
    fs::path relative = formed->lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == ".") return unexpected(UpdateError::custom(kNoParentMessage));
    if (is_kept_by_the_launcher(relative))
      return unexpected(
          UpdateError::custom(fmt::format("the archive holds {}, a name the launcher keeps for itself", name)));
    const EntryShape from_directory = shape_of_entry(name, entries[index].attributes);
    auto shape = check ? check->entry_shape(name, from_directory) : from_directory;
    if (!shape) return unexpected(std::move(shape).error());
    accepted.push_back({index, std::move(relative), *shape});
  }
  if (auto checked = check_paths(entries, accepted); !checked) return unexpected(std::move(checked).error());
  return accepted;
}

}  // namespace quillmoor::zip
