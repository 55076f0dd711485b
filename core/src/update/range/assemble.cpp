#include "update/range/assemble.h"

#include <array>
#include <fstream>

#include "platform/files.h"

namespace quillmoor::remote_zip {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kExecutable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

fs::perms executable_bits(std::uint32_t bits) { return static_cast<fs::perms>(bits) & kExecutable; }

bool same_executable_bits(const fs::path& file, std::uint32_t bits, std::error_code& error) {
  const auto status = fs::status(file, error);
  return !error && (status.permissions() & kExecutable) == executable_bits(bits);
}

// A copy gets the mode the unpack would give: the new entry's executable bits.
std::error_code copy_with_mode(const fs::path& from, const fs::path& to, std::uint32_t bits) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return error;
  fs::permissions(to, kExecutable, fs::perm_options::remove, error);
  if (error || executable_bits(bits) == fs::perms::none) return error;
  fs::permissions(to, executable_bits(bits), fs::perm_options::add, error);
  return error;
}

std::error_code place_unchanged_file(const fs::path& installed, const fs::path& target, std::uint32_t bits) {
  if (auto error = platform::create_folders(target.parent_path())) return error;
  std::error_code error;
  fs::remove(target, error);
  if (same_executable_bits(installed, bits, error)) {
    fs::create_hard_link(installed, target, error);
    if (!error) return {};
  }
  return copy_with_mode(installed, target, bits);
}

// An entry's content as it lies in the staging tree, through the check.
Expected<void, UpdateError> hash_staged(const PlannedEntry& planned, const fs::path& staging, UnpackCheck& check) {
  if (auto begun = check.begin_entry(planned.entry.name); !begun) return begun;
  if (planned.action == Action::Staged) {
    std::ifstream input(staging / planned.relative, std::ios::binary);
    if (!input) return unexpected(UpdateError::io(std::make_error_code(std::errc::io_error)));
    std::array<char, 1 << 16> buffer;
    while (input) {
      input.read(buffer.data(), buffer.size());
      if (input.gcount() > 0)
        check.content(std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(input.gcount()))));
    }
    if (input.bad()) return unexpected(UpdateError::io(std::make_error_code(std::errc::io_error)));
  }
  return check.end_entry();
}

Expected<void, UpdateError> account_for(const PlannedEntry& planned, const fs::path& staging,
                                        ManifestEntryCheck& verify) {
  switch (planned.action) {
    case Action::Fetch: return {};  // checked while it was fetched
    case Action::Reuse: return verify.accept_unchanged(planned.entry.name);
    case Action::Folder:
    case Action::Staged: return hash_staged(planned, staging, verify);
  }
  return {};
}

}  // namespace

Expected<void, UpdateError> assemble_tree(const Plan& plan, const fs::path& build_folder, const fs::path& staging,
                                          const SignalSender& stop, const AssemblyProgress& progress,
                                          ManifestEntryCheck* verify) {
  std::uint64_t total = 0;
  for (const auto& planned : plan.entries)
    if (planned.action == Action::Folder || planned.action == Action::Reuse) ++total;
  std::uint64_t done = 0;
  for (const auto& planned : plan.entries) {
    if (verify) {
      if (auto accounted = account_for(planned, staging, *verify); !accounted) return accounted;
    }
    if (planned.action == Action::Fetch || planned.action == Action::Staged) continue;
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    const fs::path target = staging / planned.relative;
    // A folder entry makes the folders above it, as the unpack does.
    std::error_code error = planned.action == Action::Folder
                                ? platform::create_folders(target.parent_path())
                                : place_unchanged_file(build_folder / planned.relative, target, planned.mode_bits);
    if (error) return unexpected(UpdateError::io(error));
    if (progress) progress(++done, total);
  }
  return {};
}

}  // namespace quillmoor::remote_zip
