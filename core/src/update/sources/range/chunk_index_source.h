#pragma once
// Where the range path gets an archive's chunk index (Quillmoor.zip.chunks
// beside it on the server, or given with a local source), and whether it may
// use it: an index that is too large, malformed, or disagrees with the central
// directory is refused with its reason logged, and the entries it lists are
// fetched whole. A signed build takes only the index its manifest vouches for;
// another one fails as tampered.

#include <functional>
#include <optional>
#include <string>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "update/signed_build.h"
#include "update/sources/range/range_plan.h"
#include "update/zip/chunk_index.h"

namespace quillmoor::sources::range {

// The index's text for the plan's entries, or nothing when the archive has none.
using ChunkIndexText = std::function<Expected<std::optional<std::string>, UpdateError>(const Plan& plan)>;

// Quillmoor.zip.chunks beside the archive at `archive_address`, asked for only
// when the plan has an entry large enough to have been published in chunks; a
// 404 or 410 means the archive has none.
ChunkIndexText chunk_index_beside(std::string archive_address, const SignalSender& stop, const NetworkOptions& network);

// The index, checked against the plan's central directory; nothing when there
// is none or it was refused (the reason logged).
Expected<std::optional<zip::ChunkIndex>, UpdateError> usable_chunk_index(const ChunkIndexText& text, const Plan& plan,
                                                                         const std::vector<EntryLimit>& limits,
                                                                         const SignedBuild* signed_build);

}  // namespace quillmoor::sources::range
