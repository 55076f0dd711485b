#pragma once
// The install manifest: the SHA-256 of every entry of the installed build, as
// it was computed from content that matched the studio's signed manifest while
// it was written. It travels inside the build folder, so the build and its
// record are swapped in together and can never disagree. An update that
// fetches single entries reuses an installed file only when its recorded
// digest equals the one the new manifest signs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "signing/build_manifest.h"

namespace quillmoor {

inline constexpr std::string_view kInstallManifestName = ".quillmoor-install-manifest.json";

struct InstallManifest {
  std::string version;
  std::vector<signing::ManifestEntry> entries;
};

std::error_code write_install_manifest(const std::filesystem::path& build_tree, const InstallManifest& manifest);

// The record of the build in `build_tree`; the error says why there is none.
Expected<InstallManifest, std::string> read_install_manifest(const std::filesystem::path& build_tree);

}  // namespace quillmoor
