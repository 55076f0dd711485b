#include "update/sources/range/assemble.h"

#include "platform/files.h"

namespace quillmoor::sources::range {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kExecutable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// The executable bits a file made by the unpack would have: the entry's, less the umask.
fs::perms executable_bits(std::uint32_t bits) {
  return static_cast<fs::perms>(bits & ~platform::creation_mask()) & kExecutable;
}

bool same_executable_bits(const fs::path& file, std::uint32_t bits) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  return !error && (status.permissions() & kExecutable) == executable_bits(bits);
}

// Copies block by block, so that a stop ends it between two blocks.
Expected<void, UpdateError> copy_content(const fs::path& from, const fs::path& to, const SignalSender& stop) {
  auto output = platform::create_output_file(to, 0);
  if (!output) return unexpected(UpdateError::io(output.error()));
  auto copied = read_file_blocks(from, stop, [&](std::span<const std::byte> block) -> Expected<void, UpdateError> {
    if (auto error = output->write_all(block.data(), block.size())) return unexpected(UpdateError::io(error));
    return {};
  });
  if (!copied) return copied;
  if (auto error = output->close()) return unexpected(UpdateError::io(error));
  return {};
}

// A copy gets the mode the unpack would give: the new entry's executable bits.
Expected<void, UpdateError> copy_with_mode(const fs::path& from, const fs::path& to, std::uint32_t bits,
                                           const SignalSender& stop) {
  if (auto copied = copy_content(from, to, stop); !copied) return copied;
  std::error_code error;
  if (executable_bits(bits) != fs::perms::none)
    fs::permissions(to, executable_bits(bits), fs::perm_options::add, error);
  if (error) return unexpected(UpdateError::io(error));
  return {};
}

bool same_file_state(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.regular && b.regular && a.size == b.size && a.mtime_ns == b.mtime_ns && a.file_id == b.file_id;
}

// Links (or copies) the installed file into the new tree. The result is the
// placed file's state, or nothing when the installed file is no longer the one
// the plan judged: a link must still be that file (its change time moves with
// the link itself), a copy's source must not have changed while it was read.
Expected<std::optional<platform::FileIdentity>, UpdateError> place_unchanged_file(const PlannedEntry& planned,
                                                                                  const fs::path& installed,
                                                                                  const fs::path& target,
                                                                                  const SignalSender& stop) {
  // An interrupted run of this archive may have linked it already.
  if (auto staged = platform::file_identity(target); staged && same_file_state(*staged, planned.observed))
    return std::optional<platform::FileIdentity>(*staged);
  // Not even its change time may have moved since the plan judged it.
  if (auto source = platform::file_identity(installed); !source || *source != planned.observed)
    return std::optional<platform::FileIdentity>();
  if (auto error = platform::create_folders(target.parent_path())) return unexpected(UpdateError::io(error));
  std::error_code error;
  fs::remove(target, error);
  if (error) return unexpected(UpdateError::io(error));
  if (same_executable_bits(installed, planned.mode_bits)) {
    fs::create_hard_link(installed, target, error);
    if (!error) {
      auto placed = platform::file_identity(target);
      if (!placed) return unexpected(UpdateError::io(placed.error()));
      if (same_file_state(*placed, planned.observed)) return std::optional<platform::FileIdentity>(*placed);
      fs::remove(target, error);
      return std::optional<platform::FileIdentity>();
    }
  }
  if (auto copied = copy_with_mode(installed, target, planned.mode_bits, stop); !copied)
    return unexpected(std::move(copied).error());
  auto source = platform::file_identity(installed);
  if (source && same_file_state(*source, planned.observed)) {
    auto placed = platform::file_identity(target);
    if (!placed) return unexpected(UpdateError::io(placed.error()));
    return std::optional<platform::FileIdentity>(*placed);
  }
  fs::remove(target, error);
  return std::optional<platform::FileIdentity>();
}

// An entry's content as it lies in the staging tree, through the check.
Expected<void, UpdateError> hash_staged(const PlannedEntry& planned, const fs::path& staging, zip::UnpackCheck& check,
                                        const SignalSender& stop) {
  if (auto begun = check.begin_entry(planned.entry.name); !begun) return begun;
  if (planned.action == Action::Staged) {
    auto hashed = read_file_blocks(staging / planned.relative, stop,
                                   [&check](std::span<const std::byte> block) -> Expected<void, UpdateError> {
                                     check.content(block);
                                     return {};
                                   });
    if (!hashed) return hashed;
  }
  return check.end_entry();
}

}  // namespace

Expected<Assembly, UpdateError> assemble_tree(const Plan& plan, const fs::path& build_folder, const fs::path& staging,
                                              const SignalSender& stop, const AssemblyProgress& progress,
                                              ManifestEntryCheck* verify) {
  std::uint64_t total = 0;
  for (const auto& planned : plan.entries)
    if (planned.action == Action::Folder || planned.action == Action::Reuse) ++total;
  std::uint64_t done = 0;
  Assembly assembly;
  for (const auto& planned : plan.entries) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    // Fetched entries were checked as they arrived.
    if (planned.action == Action::Fetch) continue;
    if (planned.action != Action::Reuse) {
      if (verify) {
        if (auto hashed = hash_staged(planned, staging, *verify, stop); !hashed)
          return unexpected(std::move(hashed).error());
      }
      if (planned.action == Action::Staged) continue;
      // A folder entry makes the folders above it, as the unpack does.
      if (auto error = platform::create_folders((staging / planned.relative).parent_path()))
        return unexpected(UpdateError::io(error));
    } else {
      auto placed = place_unchanged_file(planned, build_folder / planned.relative, staging / planned.relative, stop);
      if (!placed) return unexpected(std::move(placed).error());
      if (!*placed) {
        assembly.changed.push_back(&planned);
      } else {
        assembly.placed.emplace(platform::generic_path_to_utf8(planned.relative), **placed);
        if (verify) {
          if (auto accepted = verify->accept_unchanged(planned.entry.name); !accepted)
            return unexpected(std::move(accepted).error());
        }
      }
    }
    if (progress) progress(++done, total);
  }
  return assembly;
}

}  // namespace quillmoor::sources::range
