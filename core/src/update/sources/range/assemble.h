#pragma once
// The new tree beside the fetched entries: every unchanged file of the
// installed build, hard-linked where the file system allows it and copied
// where it does not (or where its mode bits differ, since a link shares them
// with the installed file), and the folders the unpack would make. Each placed
// file must still be the file the plan judged equal (size, modification time
// and identity); one that changed since is left to be fetched instead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "update/install/install_manifest.h"
#include "update/signed_build.h"
#include "update/sources/range/range_plan.h"

namespace quillmoor::sources::range {

// Called after each entry put in place, with how many are done and of how many.
using AssemblyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Assembly {
  // Kept files that changed after the plan judged them: to be fetched.
  std::vector<const PlannedEntry*> changed;
  // The kept files as placed, for the install manifest.
  install::PlacedFiles placed;
};

// With `verify` (a signed build), every entry is accounted for: folders and
// entries staged by an earlier run are hashed, kept files are accepted by their
// recorded digest once placed (a changed one is left to the fetch's check).
Expected<Assembly, UpdateError> assemble_tree(const Plan& plan, const std::filesystem::path& build_folder,
                                              const std::filesystem::path& staging, const SignalSender& stop,
                                              const AssemblyProgress& progress, ManifestEntryCheck* verify = nullptr);

}  // namespace quillmoor::sources::range
