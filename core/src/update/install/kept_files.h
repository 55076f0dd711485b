#pragma once
// The player's own files carried from the installed build into the new one,
// by the new build's keep patterns (keep_patterns.h). The installed build
// keeps its copy until the swap has succeeded: each file is hard-linked into
// the staged tree, or copied where links fail, never moved, so a kill at any
// moment leaves it in one of the two builds.

#include <filesystem>
#include <system_error>

#include "quillmoor/unpack.h"
#include "signing/build_manifest.h"
#include "update/install/keep_patterns.h"

namespace quillmoor::install {

// The patterns of the build staged in `tree`, compared as this system compares
// names; a pattern that names nothing inside the build is left out with a warn line.
KeepPatterns read_keep_patterns(const std::filesystem::path& tree);

// Whether the patterns keep the file at `path` ("/" between folders, below the build).
bool is_kept(const KeepPatterns& patterns, std::string_view path);

// Each regular file of `installed_build` that `patterns` keep, in place of the
// file the archive has at its path. The launcher's own files (the version
// record, the install manifest, the keep file) are never carried; neither is a
// file where the new build has a folder, or below a file of the new build
// (each with a warn line). An error leaves the installed build as it was.
std::error_code carry_kept_files(const KeepPatterns& patterns, const std::filesystem::path& installed_build,
                                 const std::filesystem::path& tree);

// What the install manifest records of a build with kept files: their content
// is the player's, so their CRC-32s and signed digests are left out, and
// neither the start's quick check nor --verify looks at them.
void leave_out_kept_files(const KeepPatterns& patterns, EntryCrcs& crcs, std::vector<signing::ManifestEntry>& entries);

}  // namespace quillmoor::install
