#pragma once
// The install manifest: the SHA-256 of every entry of the installed build, as
// it was computed from content that matched the studio's signed manifest while
// it was written. It travels inside the build folder, so the build and its
// record are swapped in together and can never disagree. An update that
// fetches single entries reuses an installed file only when its recorded
// digest equals the one the new manifest signs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/unpack.h"
#include "signing/build_manifest.h"

namespace quillmoor::install {

inline constexpr std::string_view kInstallManifestName = ".quillmoor-install-manifest.json";

// One file of the installed tree as it was when the build went in: its path
// below the build folder ("/" separated), size, modification time, identity
// (file id and change time, see platform::FileIdentity) and CRC-32. An update
// that finds a file unchanged in all of these takes its CRC from here rather
// than reading it again; any change to the file, even one that puts its
// modification time back, moves its change time and so shows.
struct InstalledFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t file_id = 0;
  std::int64_t change_ns = 0;
};

struct InstallManifest {
  std::string version;
  std::vector<signing::ManifestEntry> entries;  // a signed build's verified digests; empty without signing
  std::vector<InstalledFile> files;
  // A signed build's number: no later update may install a lower one. None without signing.
  std::optional<std::uint64_t> build_number;
};

// The time the file system gives `file`, in nanoseconds since 1970.
Expected<std::int64_t, std::error_code> modification_time_ns(const std::filesystem::path& file);

// Whether `identity` is the state of the file that `recorded` describes.
bool is_as_recorded(const InstalledFile& recorded, const platform::FileIdentity& identity);

// The identities of files as they were when placed in a staged tree (by "/"
// path): recorded in place of what the file shows when the record is written,
// so that a change in between shows at the next update.
using PlacedFiles = std::unordered_map<std::string, platform::FileIdentity>;

std::error_code write_install_manifest(const std::filesystem::path& build_tree, const InstallManifest& manifest);

// Writes the record of the build staged in `tree`: `manifest` (a signed
// build's digests, or nothing) with `version` and the size, time and CRC-32 of
// every regular file that has a CRC in `crcs` (by its "/" path). A tree with
// nothing in it is left empty, so that the install refuses it as it refuses an
// empty unpack.
std::error_code record_install(const std::filesystem::path& tree, std::string_view version, const EntryCrcs& crcs,
                               InstallManifest manifest, const PlacedFiles& placed = {});

// Once the build is in place: the record takes each file's change time as it
// is now, since making and removing the links of an install moves it. A file
// whose size, time or identity is no longer as recorded keeps its old entry,
// which then does not match, so it is read again at the next update. The new
// record is written beside the build and replaces the old by a rename: a crash
// leaves one or the other.
std::error_code refresh_install_record(const std::filesystem::path& build_folder);

// The record of the build in `build_tree`; the error says why there is none.
Expected<InstallManifest, std::string> read_install_manifest(const std::filesystem::path& build_tree);

}  // namespace quillmoor::install
