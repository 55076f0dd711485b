#pragma once
// The new tree beside the fetched entries: every unchanged file of the
// installed build, hard-linked where the file system allows it and copied
// where it does not (or where its mode bits differ, since a link shares them
// with the installed file), and the folders the unpack would make.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "update/range/range_plan.h"
#include "update/signed_build.h"

namespace quillmoor::remote_zip {

// Called after each entry put in place, with how many are done and of how many.
using AssemblyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// With `verify` (a signed build), every entry is accounted for: folders and
// entries staged by an earlier run are hashed, kept files are accepted by their recorded digest.
Expected<void, UpdateError> assemble_tree(const Plan& plan, const std::filesystem::path& build_folder,
                                          const std::filesystem::path& staging, const SignalSender& stop,
                                          const AssemblyProgress& progress, ManifestEntryCheck* verify = nullptr);

}  // namespace quillmoor::remote_zip
