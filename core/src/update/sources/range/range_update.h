#pragma once
// An update by byte ranges: probe the archive, read its central directory,
// plan by the entry rules, fetch only the entries that changed (inflating
// them into the staging tree as they arrive), assemble the rest from the
// installed build, and install through the safe swap. When the server cannot
// serve ranges, an entry needs another decoder, or the archive changes on the
// server, the result is a Fallback to the whole-archive path instead.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "net/retry.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "quillmoor/url.h"
#include "update/install/files_in_use.h"
#include "update/signed_build.h"
#include "update/sources/range/archive_source.h"
#include "update/sources/range/chunk_index_source.h"
#include "update/sources/range/remote_archive.h"

namespace quillmoor::sources::range {

// The first request asks for this many bytes: small archives arrive whole.
inline constexpr std::uint64_t kProbeLength = 64 * 1024;

struct RangeTarget {
  const std::filesystem::path& build_folder;
  const std::filesystem::path& version_file;
  std::string_view version;
  // A signed build: every fetched entry hashed and matched, a file kept only
  // when its recorded digest is the signed one, the tree exactly the manifest's.
  SignedBuild* signed_build = nullptr;
  // Sees the whole-archive download that a 200 to the first range starts.
  ArchiveObserver whole_observer;
  // The update's retry pauses, shared with the whole-archive path that may
  // follow (a Fallback's download under way keeps drawing on it).
  http::RetryBudget& retry_budget;
  // A forced update trusts no record: every installed file is read before it is kept.
  bool force = false;
  // The swap's moves and deletes, waiting for files in use; the plain system's when null.
  install::SwapFiles* swap_files = nullptr;
  // The archive's chunk index; unset, update_by_ranges asks for the one beside the
  // archive when an entry to fetch is large enough to have chunks.
  ChunkIndexText chunk_index;
};

// Nothing once the build is installed; a Fallback when the whole-archive path is to take over.
Expected<std::optional<Fallback>, UpdateError> update_by_ranges(const url::Url& address, const EventSender& events,
                                                                const SignalSender& stop, const NetworkOptions& network,
                                                                const RangeTarget& target);

// The same update from the plan on, over any source, given its first bytes
// `head` (the probe's, from offset 0; fewer only cost a read more).
Expected<std::optional<Fallback>, UpdateError> update_from_source(ArchiveSource& source,
                                                                  std::span<const std::byte> head,
                                                                  const EventSender& events, const SignalSender& stop,
                                                                  const RangeTarget& target);

}  // namespace quillmoor::sources::range
