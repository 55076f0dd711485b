#pragma once
// What an update by ranges keeps across runs: its staging tree beside the
// build, and beside that a record of the archive (address, validator, size and
// the SHA-256 of its central directory) and of every entry already complete
// there. A run for the same archive keeps those entries once each one's size
// and CRC-32 are checked again against the central directory, so an
// interruption costs at most the entries in flight; any other archive starts
// the staging tree afresh. The record is append-only, one line per finished
// entry, and a line is written only once its entry's data is on the disk, so a
// crash loses at most some lines, never a line's data.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "quillmoor/expected.h"

namespace quillmoor::sources::range {

struct ArchiveIdentity {
  std::string address;
  std::string validator;
  std::uint64_t size = 0;
  // A server's validator may stay when a file is republished (size and a
  // second-granular time): the directory's digest tells two archives apart.
  std::string directory_sha256;
};

// An entry is known by its local header's offset and its name.
using FinishedEntries = std::set<std::pair<std::uint64_t, std::string>>;

// The entries the record at `record_file` lists as finished for this very
// archive; nothing when it is absent, unreadable, or of another archive.
FinishedEntries read_finished_entries(const std::filesystem::path& record_file, const ArchiveIdentity& archive);

// Whether the record at `record_file` is of this very archive, finished entries or not
// (an interrupted run may have left part of a chunked entry, which the next run reuses).
bool record_is_of(const std::filesystem::path& record_file, const ArchiveIdentity& archive);

class ResumeRecord {
 public:
  // Starts a record for `archive` at `record_file`, keeping the lines of `kept`.
  static Expected<ResumeRecord, std::error_code> start(const std::filesystem::path& record_file,
                                                       const ArchiveIdentity& archive, const FinishedEntries& kept);
  // Notes an entry complete at `file`. Its line follows once its data is on
  // the disk: entries are flushed in batches, so small ones cost no disk wait each.
  std::error_code add(std::uint64_t offset, const std::string& name, const std::filesystem::path& file,
                      std::uint64_t size);
  // Writes the lines of the entries noted so far, their data flushed first:
  // an interrupted run keeps all it finished.
  std::error_code write_pending();
  // Closes and removes the record (before the staging tree is installed).
  std::error_code remove();

 private:
  struct Pending {
    std::uint64_t offset;
    std::string name;
    std::filesystem::path file;
  };

  ResumeRecord(std::filesystem::path path, platform::OutputFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  platform::OutputFile file_;
  std::vector<Pending> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point batch_start_;
};

}  // namespace quillmoor::sources::range
