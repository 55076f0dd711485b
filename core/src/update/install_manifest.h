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
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/install.h"
#include "signing/build_manifest.h"

namespace quillmoor {

inline constexpr std::string_view kInstallManifestName = ".quillmoor-install-manifest.json";

// One file of the installed tree as it was when the build went in: its path
// below the build folder ("/" separated), size, modification time and CRC-32.
// An update that finds a file unchanged in size and time takes its CRC from
// here rather than reading it again.
struct InstalledFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t crc32 = 0;
};

struct InstallManifest {
  std::string version;
  std::vector<signing::ManifestEntry> entries;  // a signed build's verified digests; empty without signing
  std::vector<InstalledFile> files;
  // A signed build's number: no later update may install a lower one. None without signing.
  std::optional<std::uint64_t> build_number;
};

// The time the file system gives `file`, in nanoseconds of its own clock.
Expected<std::int64_t, std::error_code> modification_time_ns(const std::filesystem::path& file);

std::error_code write_install_manifest(const std::filesystem::path& build_tree, const InstallManifest& manifest);

// Writes the record of the build staged in `tree`: `manifest` (a signed
// build's digests, or nothing) with `version` and the size, time and CRC-32 of
// every regular file that has a CRC in `crcs` (by its "/" path). A tree with
// nothing in it is left empty, so that the install refuses it as it refuses an
// empty unpack.
std::error_code record_install(const std::filesystem::path& tree, std::string_view version, const EntryCrcs& crcs,
                               InstallManifest manifest);

// The record of the build in `build_tree`; the error says why there is none.
Expected<InstallManifest, std::string> read_install_manifest(const std::filesystem::path& build_tree);

}  // namespace quillmoor
