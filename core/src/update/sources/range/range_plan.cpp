#include "update/sources/range/range_plan.h"

#include <array>
#include <fstream>
#include <unordered_map>

#include <isa-l/crc.h>

#include "platform/files.h"
#include "update/zip/byte_counts.h"
#include "update/zip/entry_decoder.h"
#include "update/zip/entry_filter.h"

namespace quillmoor::sources::range {

namespace {

namespace fs = std::filesystem;

// Whether every folder from the build's root down to `relative`'s parent is a
// real folder: a link among them would lead out of the build.
bool lies_in_real_folders(const fs::path& build_folder, const fs::path& relative) {
  fs::path folder = build_folder;
  for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
    folder /= *part;
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (error || !fs::is_directory(status)) return false;
  }
  return true;
}

// An installed file the plan judged equal to an entry, and the state in which it judged it.
struct Candidate {
  std::uint32_t crc32 = 0;
  platform::FileIdentity identity;
};

struct Installed {
  const fs::path& build_folder;
  std::unordered_map<std::string, const install::InstalledFile*> recorded;
  const SignalSender& stop;

  // The installed regular file at `relative` when it has `size` bytes, with its
  // CRC-32: from the record while the file is as recorded, else read (and then
  // only if the file did not change while it was read).
  Expected<std::optional<Candidate>, UpdateError> candidate(const fs::path& relative, std::uint64_t size) const {
    if (!lies_in_real_folders(build_folder, relative)) return std::optional<Candidate>();
    const fs::path path = build_folder / relative;
    auto before = platform::file_identity(path);
    if (!before || !before->regular || before->size != size) return std::optional<Candidate>();
    if (const auto found = recorded.find(platform::generic_path_to_utf8(relative));
        found != recorded.end() && install::is_as_recorded(*found->second, *before))
      return std::optional<Candidate>(Candidate{found->second->crc32, *before});
    auto crc = file_crc32(path, stop);
    if (!crc) {
      if (crc.error().kind() == UpdateError::Kind::Cancelled) return unexpected(std::move(crc).error());
      return std::optional<Candidate>();
    }
    auto after = platform::file_identity(path);
    if (!after || *after != *before) return std::optional<Candidate>();
    return std::optional<Candidate>(Candidate{*crc, *before});
  }
};

std::vector<zip::EntryFacts> facts_of(const std::vector<CentralEntry>& central) {
  std::vector<zip::EntryFacts> facts;
  facts.reserve(central.size());
  for (const CentralEntry& entry : central) facts.push_back({entry.name, entry.attributes});
  return facts;
}

}  // namespace

bool decodable_by_range(const CentralEntry& entry) {
  return !entry.encrypted() && (entry.method == zip::kMethodStored || entry.method == zip::kMethodDeflated);
}

Expected<void, UpdateError> read_file_blocks(const fs::path& file, const SignalSender& stop, const FileBlock& take) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return unexpected(UpdateError::io(std::make_error_code(std::errc::io_error)));
  std::array<char, 1 << 16> buffer;
  while (input) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    input.read(buffer.data(), buffer.size());
    const auto count = static_cast<std::size_t>(input.gcount());
    if (count == 0) continue;
    if (auto taken = take(std::as_bytes(std::span(buffer.data(), count))); !taken) return taken;
  }
  if (input.bad()) return unexpected(UpdateError::io(std::make_error_code(std::errc::io_error)));
  return {};
}

Expected<std::uint32_t, UpdateError> file_crc32(const fs::path& file, const SignalSender& stop) {
  std::uint32_t crc = 0;
  auto read = read_file_blocks(file, stop, [&crc](std::span<const std::byte> block) -> Expected<void, UpdateError> {
    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(block.data()), block.size());
    return {};
  });
  if (!read) return unexpected(std::move(read).error());
  return crc;
}

Expected<Plan, UpdateError> make_plan(std::vector<CentralEntry> central, const std::vector<EntryLimit>& limits,
                                      const fs::path& build_folder,
                                      const std::optional<install::InstallManifest>& installed,
                                      const SignalSender& stop, const ReuseRule& may_reuse, RecordTrust trust,
                                      const zip::UnpackCheck* check) {
  auto accepted = zip::filter_entries(facts_of(central), check);
  if (!accepted) return unexpected(std::move(accepted).error());

  Installed current{build_folder, {}, stop};
  if (installed && trust == RecordTrust::WhileUnchanged)
    for (const auto& file : installed->files) current.recorded.emplace(file.path, &file);

  Plan plan;
  plan.central = std::move(central);
  for (zip::AcceptedEntry& accepted_entry : *accepted) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    const std::size_t index = accepted_entry.index;
    const CentralEntry& entry = plan.central[index];
    const zip::EntryShape shape = accepted_entry.shape;

    std::optional<std::string_view> next_entry;
    if (limits[index].next) next_entry = plan.central[*limits[index].next].stored_name;
    PlannedEntry planned{entry,
                         std::move(accepted_entry.relative),
                         shape.kind,
                         0,
                         Action::Fetch,
                         limits[index].offset,
                         std::move(next_entry),
                         {}};
    if (shape.kind == zip::EntryKind::Folder) {
      planned.action = Action::Folder;
      plan.entries.push_back(std::move(planned));
      continue;
    }
    if (shape.kind == zip::EntryKind::RegularFile) planned.mode_bits = shape.executable_bits;
    ++plan.files;
    auto found = current.candidate(planned.relative, entry.size);
    if (!found) return unexpected(std::move(found).error());
    if (*found && (*found)->crc32 == entry.crc32 && (!may_reuse || may_reuse(entry))) {
      planned.action = Action::Reuse;
      planned.observed = (*found)->identity;
      ++plan.reused_files;
      plan.reused_bytes = zip::saturating_add(plan.reused_bytes, entry.size);
    } else {
      ++plan.fetched_files;
      plan.fetched_stored_bytes = zip::saturating_add(plan.fetched_stored_bytes, entry.compressed_size);
      if (!plan.needs_whole_archive && !decodable_by_range(entry))
        plan.needs_whole_archive =
            entry.encrypted() ? "the entry " + entry.name + " is encrypted"
                              : "the entry " + entry.name + " uses compression method " + std::to_string(entry.method);
    }
    plan.entries.push_back(std::move(planned));
  }
  return plan;
}

}  // namespace quillmoor::sources::range
