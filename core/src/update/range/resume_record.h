#pragma once
// What an update by ranges keeps across runs: its staging tree beside the
// build, with a record of the archive (address, validator, size) and of every
// entry already complete and checked there. A run for the same archive keeps
// those entries, so an interruption costs at most the entry in flight; any
// other archive or validator starts the staging tree afresh. The record is
// append-only, one line per finished entry, so a crash loses at most a line.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "platform/files.h"
#include "quillmoor/expected.h"

namespace quillmoor::remote_zip {

inline constexpr std::string_view kResumeRecordName = ".quillmoor-range-record";

struct ArchiveIdentity {
  std::string address;
  std::string validator;
  std::uint64_t size = 0;
};

// An entry is known by its local header's offset and its name.
using FinishedEntries = std::set<std::pair<std::uint64_t, std::string>>;

// The entries finished in `staging` for this very archive; nothing when the
// record is absent, unreadable, or of another archive.
FinishedEntries read_finished_entries(const std::filesystem::path& staging, const ArchiveIdentity& archive);

class ResumeRecord {
 public:
  // Starts a record for `archive` in `staging`, keeping the lines of `kept`.
  static Expected<ResumeRecord, std::error_code> start(const std::filesystem::path& staging,
                                                       const ArchiveIdentity& archive, const FinishedEntries& kept);
  std::error_code add(std::uint64_t offset, const std::string& name);
  // Closes and removes the record (before the staging tree is installed).
  std::error_code remove();

 private:
  ResumeRecord(std::filesystem::path path, platform::OutputFile file) : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  platform::OutputFile file_;
};

}  // namespace quillmoor::remote_zip
