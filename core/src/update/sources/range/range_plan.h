#pragma once
// Which entries of the new archive the installed build already holds. The
// entry rules of the unpack decide what each entry becomes; an installed
// regular file at the entry's path with the same size and CRC-32 is reused,
// everything else is fetched. CRCs come from the install manifest for files
// whose size and modification time are as it recorded them, and are computed
// for the others only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "update/install/install_manifest.h"
#include "update/zip/unpack_check.h"
#include "update/zip/zip_records.h"

namespace quillmoor::sources::range {

using zip::CentralEntry;
using zip::EntryLimit;

// Staged: fetched and checked by an earlier run that was interrupted.
enum class Action { Folder, Reuse, Fetch, Staged };

struct PlannedEntry {
  const CentralEntry& entry;       // in Plan::central
  std::filesystem::path relative;  // below the build's root
  zip::EntryKind kind = zip::EntryKind::RegularFile;
  std::uint32_t mode_bits = 0;  // the executable bits the file gets (none for a link)
  Action action = Action::Fetch;
  std::uint64_t limit = 0;  // where its local record must end
  // The stored name of the entry whose local header lies at `limit`, if any (in Plan::central).
  std::optional<std::string_view> next_entry;
  // Reuse: the installed file as the plan saw it when it judged it equal; the
  // file placed in the new tree must still be that file.
  platform::FileIdentity observed;
};

// The plan holds the central directory's entries once: each planned entry
// refers to its own there. It moves but is never copied.
struct Plan {
  Plan() = default;
  Plan(Plan&&) = default;
  Plan& operator=(Plan&&) = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  std::vector<CentralEntry> central;  // every entry, in central-directory order
  std::vector<PlannedEntry> entries;  // in central-directory order, skipped names left out
  std::uint64_t files = 0, reused_files = 0, reused_bytes = 0, fetched_files = 0, fetched_stored_bytes = 0;
  // An entry to fetch that only the whole-archive path can decode (another method, encryption).
  std::optional<std::string> needs_whole_archive;
};

// Whether the range path can decode the entry (stored or deflated, not encrypted).
bool decodable_by_range(const CentralEntry& entry);

// Hands `file`'s content to `take` block by block; a stop ends the reading
// between two blocks (Cancelled), as does an error `take` returns.
using FileBlock = std::function<Expected<void, UpdateError>(std::span<const std::byte> block)>;
Expected<void, UpdateError> read_file_blocks(const std::filesystem::path& file, const SignalSender& stop,
                                             const FileBlock& take);

// The CRC-32 of a file's content (ISA-L), or the error reading it; a stop
// ends the reading between two blocks (Cancelled).
Expected<std::uint32_t, UpdateError> file_crc32(const std::filesystem::path& file, const SignalSender& stop);

// Whether an installed file found equal may be kept (a signed build asks that its digest was recorded as signed).
using ReuseRule = std::function<bool(const CentralEntry& entry)>;

// What the plan may take from the installed build's record.
enum class RecordTrust {
  // A file whose size, times and identity are as recorded has the recorded CRC-32.
  WhileUnchanged,
  // Every installed file is read (a forced update: repair what is damaged in place).
  None,
};

// Takes the entries over, so that they are not held twice. Entries pass the
// entry filter first (update/entry_filter.h), where `check`, a signed build's,
// gives each entry its shape; an installed file is looked at only through real
// folders of the build, never through a link out of it.
Expected<Plan, UpdateError> make_plan(std::vector<CentralEntry> central, const std::vector<EntryLimit>& limits,
                                      const std::filesystem::path& build_folder,
                                      const std::optional<install::InstallManifest>& installed,
                                      const SignalSender& stop, const ReuseRule& may_reuse = {},
                                      RecordTrust trust = RecordTrust::WhileUnchanged,
                                      const zip::UnpackCheck* check = nullptr);

}  // namespace quillmoor::sources::range
