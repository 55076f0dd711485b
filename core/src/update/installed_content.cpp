#include "update/installed_content.h"

#include <algorithm>
#include <unordered_map>

#include "platform/files.h"
#include "platform/sha256.h"
#include "update/install/install_manifest.h"
#include "update/install/quick_check.h"
#include "update/sources/range/range_plan.h"

namespace quillmoor {

namespace {

namespace fs = std::filesystem;

Expected<platform::Sha256Digest, UpdateError> file_sha256(const fs::path& file, const SignalSender& stop) {
  auto hash = platform::Sha256::create();
  if (!hash) return unexpected(UpdateError::io(hash.error()));
  auto read = sources::range::read_file_blocks(file, stop, [&](std::span<const std::byte> block) {
    hash->update(block);
    return Expected<void, UpdateError>{};
  });
  if (!read) return unexpected(std::move(read).error());
  auto digest = hash->finish();
  if (!digest) return unexpected(UpdateError::io(digest.error()));
  return *digest;
}

// A file that cannot be read no longer holds its content; only a stop is an error.
template <class T>
Expected<bool, UpdateError> matches(Expected<T, UpdateError> found, const T& expected) {
  if (found) return *found == expected;
  if (found.error().kind() == UpdateError::Kind::Cancelled) return unexpected(std::move(found).error());
  return false;
}

// Whether the file at `path` still holds what was installed there; Cancelled
// when the run is to stop.
Expected<bool, UpdateError> holds_installed_content(const fs::path& path, const install::InstalledFile& recorded,
                                                    const signing::ManifestEntry* signed_entry,
                                                    const SignalSender& stop) {
  const auto identity = platform::file_identity(path);
  if (!identity || !identity->regular || identity->size != recorded.size) return false;
  if (signed_entry != nullptr) return matches(file_sha256(path, stop), signed_entry->sha256);
  return matches(sources::range::file_crc32(path, stop), recorded.crc32);
}

}  // namespace

Expected<ContentCheck, UpdateError> check_installed_content(const fs::path& build_folder, const SignalSender& stop) {
  ContentCheck check;
  auto manifest = install::read_install_manifest(build_folder);
  if (!manifest) {
    check.no_record = std::move(manifest).error();
    return check;
  }
  std::unordered_map<std::string, const signing::ManifestEntry*> signed_entries;
  for (const auto& entry : manifest->entries) signed_entries.emplace(entry.name, &entry);
  check.files = manifest->files.size();
  for (const auto& file : manifest->files) {
    const auto relative = install::path_inside_build(file.path);
    const signing::ManifestEntry* signed_entry = nullptr;
    if (const auto found = signed_entries.find(file.path); found != signed_entries.end()) signed_entry = found->second;
    // A signed build's file without a signed digest cannot be vouched for.
    bool intact = relative && (signed_entries.empty() || signed_entry != nullptr);
    if (intact) {
      auto holds = holds_installed_content(build_folder / *relative, file, signed_entry, stop);
      if (!holds) return unexpected(std::move(holds).error());
      intact = *holds;
    }
    if (!intact) check.differing.push_back(file.path);
  }
  std::sort(check.differing.begin(), check.differing.end());
  return check;
}

}  // namespace quillmoor
