#pragma once
// Where an archive's bytes come from for the range path: the server, read by
// byte ranges (RemoteArchive), or a file already at hand (LocalArchive). The
// plan, the fetch, the assembly and the install read through this alone, so
// both sources feed one pipeline with one set of rules.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "update/sources/archive_download.h"

namespace quillmoor::sources::range {

// Why the range path gave way to the whole-archive path.
struct Fallback {
  std::string reason;  // for the log: "the server answered 200 to a range request"
  bool archive_changed = false;
  // The whole-archive download already under way (a 200 to the probe), with how its first answer ended.
  std::optional<sources::ArchiveDownload> download;
  std::optional<Expected<void, UpdateError>> download_outcome;
  // UpdateStatus(Download) was sent already.
  bool announced = true;
};

// Receives the bytes of a range as they arrive; an error stops the transfer.
using RangeSink = std::function<Expected<void, UpdateError>(std::span<const std::byte> bytes)>;

class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;

  // Hands the bytes [offset, offset + length) to `sink`, in order.
  virtual Expected<void, UpdateError> read(std::uint64_t offset, std::uint64_t length, const RangeSink& sink) = 0;

  virtual std::uint64_t size() const = 0;
  // Together with the address, what tells this archive from another when an
  // interrupted run is resumed.
  virtual const std::string& validator() const = 0;
  virtual const std::string& address() const = 0;
  // Bytes read over every request.
  virtual std::uint64_t bytes_received() const = 0;

  // Set when the range path is to give way; the error that stopped it was only the signal.
  virtual std::optional<Fallback>& fallback() = 0;
};

}  // namespace quillmoor::sources::range
