#pragma once
// An archive already at hand as a source for the range path: bytes in memory
// or an anonymous file (read in place, without moving its position). Nothing
// here gives way: every byte is there, so an error is the file's own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quillmoor/anonymous_file.h"
#include "update/sources/range/archive_source.h"

namespace quillmoor::sources::range {

class LocalArchive final : public ArchiveSource {
 public:
  // `bytes` (or `file`) must outlive this; `name` stands for the address in
  // logs and in the resume record.
  LocalArchive(std::span<const std::byte> bytes, std::string name);
  static Expected<LocalArchive, UpdateError> over_file(const AnonymousFile& file, std::string name);

  Expected<void, UpdateError> read(std::uint64_t offset, std::uint64_t length, const RangeSink& sink) override;

  std::uint64_t size() const override { return size_; }
  const std::string& validator() const override { return validator_; }
  const std::string& address() const override { return name_; }
  std::uint64_t bytes_received() const override { return received_; }
  std::optional<Fallback>& fallback() override { return fallback_; }

 private:
  LocalArchive(const AnonymousFile& file, std::uint64_t size, std::string name);
  Expected<void, UpdateError> read_file(std::uint64_t offset, std::uint64_t length, const RangeSink& sink);

  std::span<const std::byte> bytes_;
  const AnonymousFile* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::string name_;
  std::string validator_;  // the size: the file does not change under the run
  std::uint64_t received_ = 0;
  std::optional<Fallback> fallback_;
};

}  // namespace quillmoor::sources::range
