#pragma once
// The end that both byte sources (the whole archive, the ranges) share once
// the new build lies staged in its tree.

#include <filesystem>
#include <string_view>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/unpack.h"
#include "update/install/files_in_use.h"
#include "update/install/install_manifest.h"
#include "update/signed_build.h"

namespace quillmoor {

struct StagedTree {
  const std::filesystem::path& tree;
  // Each staged file's CRC-32, by its "/" path below the tree.
  const EntryCrcs& crcs;
  // Files whose identity was taken as they were placed (see record_install).
  const install::PlacedFiles& placed;
};

// A signed build's tree checked against its manifest, then the player's kept
// files carried in from the installed build (kept_files.h), then the install
// manifest written into the tree, then the tree swapped in for the build and
// `version` recorded in `version_file`; the swap's moves and deletes through
// `files` (waiting for files in use), or the plain system's when null.
Expected<void, UpdateError> install_staged_tree(const StagedTree& staged, SignedBuild* signed_build,
                                                const std::filesystem::path& build_folder,
                                                const std::filesystem::path& version_file, std::string_view version,
                                                install::SwapFiles* files = nullptr);

}  // namespace quillmoor
