#pragma once
// Entries published in chunks (update/zip/chunk_index.h) are fetched chunk by
// chunk: the installed build (and what an interrupted run left in the staging
// tree) is cut into chunks the way the publisher cut it, every chunk found
// there by its SHA-256 is copied, and only the others are fetched, as merged
// ranges over the one connection, each inflated from its own start. The file
// is then checked as any entry: its size and CRC-32 (a signed build's SHA-256
// during the assembly). A chunk that does not inflate to its length and hash,
// or a file that does not check, leaves the entry to be fetched whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "update/sources/range/archive_source.h"
#include "update/sources/range/range_plan.h"
#include "update/zip/chunk_index.h"

namespace quillmoor::sources::range {

// Where a chunk's content lies in a file at hand.
struct ChunkAtHand {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using ChunksAtHand = std::map<platform::Sha256Digest, ChunkAtHand>;

// Whether the installed build or the staging tree holds a file that could hold a
// chunk: a first install has none, and does without the index.
bool may_hold_chunks(const std::filesystem::path& build_folder, const std::filesystem::path& staging);

// Removes what an interrupted run set aside in the staging tree as a source of
// chunks, once this run is past needing it: it must not be installed.
void remove_set_aside(const std::filesystem::path& staging, const Plan& plan);

// The chunks of `files`, cut as the publisher cuts; only chunks of one of
// `lengths` are hashed, since no other can be wanted.
Expected<ChunksAtHand, UpdateError> chunks_at_hand(const std::vector<std::filesystem::path>& files,
                                                   const std::set<std::uint64_t>& lengths, const SignalSender& stop);

// Called once a chunked entry is complete in the staging tree.
using ChunkedEntryDone = std::function<std::error_code(const PlannedEntry& entry)>;

// Fetches by chunks every entry to fetch that `index` lists; each one that
// arrives whole becomes Action::Staged. The others stay to be fetched whole.
Expected<void, UpdateError> fetch_chunked_entries(ArchiveSource& source, Plan& plan, const zip::ChunkIndex& index,
                                                  const std::filesystem::path& build_folder,
                                                  const std::filesystem::path& staging, const SignalSender& stop,
                                                  const ChunkedEntryDone& done);

}  // namespace quillmoor::sources::range
