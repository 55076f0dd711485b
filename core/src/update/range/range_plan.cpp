#include "update/range/range_plan.h"

#include <array>
#include <fstream>
#include <unordered_map>

#include <isa-l/crc.h>

#include "platform/files.h"
#include "update/byte_counts.h"
#include "update/entry_decoder.h"

namespace quillmoor::remote_zip {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoParentMessage = "all full entry paths should have parent paths";

bool decodable_by_range(const CentralEntry& entry) {
  return !entry.encrypted() && (entry.method == entries::kMethodStored || entry.method == entries::kMethodDeflated);
}

struct Installed {
  const fs::path& build_folder;
  std::unordered_map<std::string, const InstalledFile*> recorded;

  // The installed file's CRC-32 when it is a regular file of `size` bytes; from
  // the record when the file's size and time are still the recorded ones.
  Expected<std::optional<std::uint32_t>, std::error_code> crc_if_same_size(const fs::path& relative,
                                                                          std::uint64_t size) const {
    const fs::path path = build_folder / relative;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) return std::optional<std::uint32_t>();
    const auto actual_size = fs::file_size(path, error);
    if (error || actual_size != size) return std::optional<std::uint32_t>();
    if (const auto found = recorded.find(platform::generic_path_to_utf8(relative)); found != recorded.end()) {
      const auto time = modification_time_ns(path);
      if (time && found->second->size == size && found->second->mtime_ns == *time)
        return std::optional<std::uint32_t>(found->second->crc32);
    }
    auto crc = file_crc32(path);
    if (!crc) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(*crc);
  }
};

}  // namespace

Expected<std::uint32_t, std::error_code> file_crc32(const fs::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return unexpected(std::make_error_code(std::errc::io_error));
  std::array<char, 1 << 16> buffer;
  std::uint32_t crc = 0;
  while (input) {
    input.read(buffer.data(), buffer.size());
    const auto count = static_cast<std::uint64_t>(input.gcount());
    if (count > 0) crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(buffer.data()), count);
  }
  if (input.bad()) return unexpected(std::make_error_code(std::errc::io_error));
  return crc;
}

Expected<Plan, UpdateError> make_plan(std::vector<CentralEntry> central, const std::vector<EntryLimit>& limits,
                                      const fs::path& build_folder, const std::optional<InstallManifest>& installed,
                                      const SignalSender& stop, const ReuseRule& may_reuse) {
  Installed current{build_folder, {}};
  if (installed)
    for (const auto& file : installed->files) current.recorded.emplace(file.path, &file);

  Plan plan;
  plan.central = std::move(central);
  const fs::path root("root");
  for (std::size_t index = 0; index < plan.central.size(); ++index) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    const CentralEntry& entry = plan.central[index];
    if (!entries::passes_name_check(entry.name)) continue;
    auto formed = entries::entry_path(root, entry.name);
    if (!formed) return unexpected(UpdateError::io(formed.error()));
    if (!entries::has_parent_folder(*formed)) return unexpected(UpdateError::custom(kNoParentMessage));
    const entries::EntryShape shape = entries::shape_of_entry(entry.name, entry.attributes);

    std::optional<std::string_view> next_entry;
    if (limits[index].next) next_entry = plan.central[*limits[index].next].stored_name;
    PlannedEntry planned{entry,         formed->lexically_relative(root), shape.kind, 0, Action::Fetch,
                         limits[index].offset, std::move(next_entry)};
    if (shape.kind == entries::EntryKind::Folder) {
      planned.action = Action::Folder;
      plan.entries.push_back(std::move(planned));
      continue;
    }
    if (shape.kind == entries::EntryKind::RegularFile) planned.mode_bits = shape.executable_bits;
    ++plan.files;
    auto crc = current.crc_if_same_size(planned.relative, entry.size);
    if (!crc) return unexpected(UpdateError::io(crc.error()));
    if (*crc && **crc == entry.crc32 && (!may_reuse || may_reuse(entry))) {
      planned.action = Action::Reuse;
      ++plan.reused_files;
      plan.reused_bytes = saturating_add(plan.reused_bytes, entry.size);
    } else {
      ++plan.fetched_files;
      plan.fetched_stored_bytes = saturating_add(plan.fetched_stored_bytes, entry.compressed_size);
      if (!plan.needs_whole_archive && !decodable_by_range(entry))
        plan.needs_whole_archive = entry.encrypted() ? "the entry " + entry.name + " is encrypted"
                                                     : "the entry " + entry.name + " uses compression method " +
                                                           std::to_string(entry.method);
    }
    plan.entries.push_back(std::move(planned));
  }
  return plan;
}

}  // namespace quillmoor::remote_zip
