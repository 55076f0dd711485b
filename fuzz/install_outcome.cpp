#include "install_outcome.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/install.h"
#include "quillmoor/signal.h"
#include "quillmoor/unpack.h"
#include "update/install/install_manifest.h"
#include "update/install/owned_paths.h"
#include "update/sources/range/local_archive.h"
#include "update/sources/range/range_update.h"
#include "update/staged_install.h"

namespace quillmoor::fuzz {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersion = "1";

fs::path build_folder_in(const fs::path& root) { return root / "build"; }
// Sits beside the build folder, not in it, so the walk in read_installed does not see it.
fs::path version_file_in(const fs::path& root) { return root / "version.txt"; }

// The refusal with the folder it unpacked into named alike on both paths.
std::string refusal_text(const UpdateError& error, const fs::path& unpacked_into) {
  // The two routes unpack into folders with different names, and one name is random, so a message
  // quoting its folder would differ on every run without this replacement.
  std::string text = fmt::format("{}: {}", error.display(), error.message());
  const std::string folder = unpacked_into.string();
  for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
    text.replace(at, folder.size(), "<tree>");
  return text;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string describe(const fs::directory_entry& entry) {
  // Looks at the entry itself and does not follow links, so a link is described by its target
  // text, and a dangling one can still be described.
  const fs::file_status status = entry.symlink_status();
  const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
  switch (status.type()) {
    // The whole content goes into the description, so comparing two strings compares type,
    // permissions and bytes together. A file with mode 0644 holding "hi" becomes "file 644 hi".
    case fs::file_type::regular: return fmt::format("file {:o} {}", mode, file_text(entry.path()));
    case fs::file_type::directory: return fmt::format("folder {:o}", mode);
    case fs::file_type::symlink: return fmt::format("link {}", fs::read_symlink(entry.path()).string());
    default: return fmt::format("other {}", static_cast<int>(status.type()));
  }
}

void read_installed(const fs::path& build_folder, InstallOutcome& outcome) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(build_folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string path = fs::relative(entry->path(), build_folder).generic_string();
    if (path == install::kInstallManifestName) continue;  // its times differ; its CRCs are compared below
    outcome.tree[path] = describe(*entry);
  }
  if (error) outcome.tree["(walk)"] = error.message();
  auto record = install::read_install_manifest(build_folder);
  if (!record) {
    outcome.record["(record)"] = record.error();
    return;
  }
  for (const auto& file : record->files) outcome.record[file.path] = fmt::format("{} {:08x}", file.size, file.crc32);
}

template <typename Outcome>
InstallOutcome settle(const Outcome& installed, const fs::path& root, const fs::path& unpacked_into) {
  InstallOutcome outcome;
  if (!installed) {
    outcome.refusal = refusal_text(installed.error(), unpacked_into);
    outcome.refusal_kind = installed.error().display();
  } else
    read_installed(build_folder_in(root), outcome);
  return outcome;
}

std::string first_difference_in(const char* what, const std::map<std::string, std::string>& whole,
                                const std::map<std::string, std::string>& ranged) {
  // This pass finds paths that are missing from the ranges or differ there; paths that only the
  // ranges have need the second pass. Whole strings are compared, and only the message is cut to
  // 80 characters.
  for (const auto& [path, seen] : whole) {
    auto other = ranged.find(path);
    if (other == ranged.end()) return fmt::format("{} \"{}\" only from the whole archive", what, path);
    if (other->second != seen)
      return fmt::format("{} \"{}\": whole archive \"{:.80}\", ranges \"{:.80}\"", what, path, seen, other->second);
  }
  for (const auto& [path, seen] : ranged)
    if (!whole.contains(path)) return fmt::format("{} \"{}\" only from the ranges", what, path);
  return {};
}

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace

void write_players_build(const fs::path& root) {
  const fs::path build = build_folder_in(root);
  write_file(build / "saves" / "slot1.sav", "the player's first slot");
  write_file(build / "saves" / "deep" / "slot2.sav", "the player's second slot");
  write_file(build / "settings.ini", "the player's settings");
  write_file(build / "data" / "level.pak", "the installed level");
  write_file(build / "game.bin", "the installed game");
  write_file(build / "a" / "b" / "c" / "d.txt", "the installed d");
  write_file(build / "crash.log", "kept by no pattern");
}

InstallOutcome install_whole_archive(AnonymousFile& archive, const fs::path& root) {
  std::string pattern = (root / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // the machine, not the input
  const fs::path temp_folder = pattern;
  auto channel = make_event_channel();
  Signal stop = make_signal();
  EntryCrcs crcs;
  auto installed = [&]() -> Expected<void, UpdateError> {
    if (auto unpacked = unpack_archive(archive, temp_folder, channel.sender, stop.sender, nullptr, &crcs); !unpacked)
      return unpacked;
    return install_staged_tree({temp_folder, crcs, {}}, nullptr, build_folder_in(root), version_file_in(root),
                               kVersion);
  }();
  return settle(installed, root, temp_folder);
}

InstallOutcome install_by_ranges(const AnonymousFile& archive, const fs::path& root,
                                 const sources::range::ChunkIndexText& chunk_index) {
  auto source = sources::range::LocalArchive::over_file(archive, "the archive file");
  const fs::path build_folder = build_folder_in(root);
  const fs::path staging = install::range_staging_folder_for(build_folder);
  if (!source) return settle(Expected<void, UpdateError>(unexpected(std::move(source).error())), root, staging);
  std::vector<std::byte> head;
  const std::uint64_t head_length = std::min(source->size(), sources::range::kProbeLength);
  auto read_head = source->read(0, head_length, [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    head.insert(head.end(), piece.begin(), piece.end());
    return {};
  });
  if (!read_head) return settle(read_head, root, staging);

  auto channel = make_event_channel();
  Signal stop = make_signal();
  http::RetryBudget budget(std::chrono::milliseconds(0));
  const fs::path version_file = version_file_in(root);
  const sources::range::RangeTarget target{build_folder, version_file, kVersion, nullptr,    {},
                                           budget,       false,        nullptr,  chunk_index};
  auto installed = sources::range::update_from_source(*source, head, channel.sender, stop.sender, target);
  if (installed && *installed) {
    InstallOutcome outcome;
    outcome.gave_way = true;
    return outcome;
  }
  return settle(installed, root, staging);
}

std::string first_difference(const InstallOutcome& whole, const InstallOutcome& ranged, bool any_first_fault) {
  // With any_first_fault set, two refusals of the same kind count as equal even if their texts
  // name different faults. The test for a non-empty refusal is needed because two successes also
  // have equal, empty kinds, and their trees and records must still be compared.
  if (any_first_fault && whole.refusal_kind == ranged.refusal_kind && !whole.refusal.empty()) return {};
  // Also catches one route refusing what the other installed, since a success leaves the refusal
  // empty.
  if (whole.refusal != ranged.refusal)
    return fmt::format("refusals: whole archive \"{}\", ranges \"{}\"", whole.refusal, ranged.refusal);
  if (auto tree = first_difference_in("tree", whole.tree, ranged.tree); !tree.empty()) return tree;
  return first_difference_in("record", whole.record, ranged.record);
}

}  // namespace quillmoor::fuzz
