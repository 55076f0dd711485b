#include "update/sources/range/resume_record.h"

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmoor::sources::range {

namespace {

using nlohmann::json;

// A batch of finished entries is flushed and recorded at this size, count or
// age: a kill costs at most that much, and the fetch rarely waits on the disk.
constexpr std::uint64_t kBatchBytes = 64ull << 20;
constexpr std::size_t kBatchEntries = 64;
constexpr auto kBatchAge = std::chrono::milliseconds(250);

// A name or validator that is not valid UTF-8 is written with U+FFFD in its
// place; it then matches nothing in the next run, which only costs a fetch.
std::string line_of(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string identity_line(const ArchiveIdentity& archive) {
  return line_of({{"address", archive.address},
                  {"validator", archive.validator},
                  {"size", archive.size},
                  {"directory_sha256", archive.directory_sha256}});
}

std::string entry_line(std::uint64_t offset, const std::string& name) {
  return line_of({{"offset", offset}, {"name", name}});
}

}  // namespace

FinishedEntries read_finished_entries(const std::filesystem::path& record_file, const ArchiveIdentity& archive) {
  FinishedEntries finished;
  // Without a validator the server gives no way to know the file is the same.
  if (archive.validator.empty()) return finished;
  std::ifstream record(record_file, std::ios::binary);
  std::string line;
  if (!std::getline(record, line) || line + "\n" != identity_line(archive)) return finished;
  while (std::getline(record, line)) {
    const json entry = json::parse(line, nullptr, false);
    // A line cut short by a crash ends the record.
    if (entry.is_discarded() || !entry.is_object() || !entry.contains("offset") ||
        !entry["offset"].is_number_unsigned() || !entry.contains("name") || !entry["name"].is_string())
      break;
    finished.emplace(entry["offset"].get<std::uint64_t>(), entry["name"].get<std::string>());
  }
  return finished;
}

bool record_is_of(const std::filesystem::path& record_file, const ArchiveIdentity& archive) {
  if (archive.validator.empty()) return false;
  std::ifstream record(record_file, std::ios::binary);
  std::string line;
  return std::getline(record, line) && line + "\n" == identity_line(archive);
}

Expected<ResumeRecord, std::error_code> ResumeRecord::start(const std::filesystem::path& record_file,
                                                            const ArchiveIdentity& archive,
                                                            const FinishedEntries& kept) {
  const auto& path = record_file;
  auto file = platform::create_output_file(path, 0);
  if (!file) return unexpected(file.error());
  std::string text = identity_line(archive);
  for (const auto& [offset, name] : kept) text += entry_line(offset, name);
  if (auto error = file->write_all(text.data(), text.size())) return unexpected(error);
  return ResumeRecord(path, std::move(*file));
}

std::error_code ResumeRecord::add(std::uint64_t offset, const std::string& name, const std::filesystem::path& file,
                                  std::uint64_t size) {
  if (pending_.empty()) batch_start_ = std::chrono::steady_clock::now();
  pending_.push_back({offset, name, file});
  pending_bytes_ += size;
  if (pending_bytes_ < kBatchBytes && pending_.size() < kBatchEntries &&
      std::chrono::steady_clock::now() - batch_start_ < kBatchAge)
    return {};
  return write_pending();
}

std::error_code ResumeRecord::write_pending() {
  std::string lines;
  for (const Pending& entry : pending_) {
    if (auto error = platform::flush_file(entry.file)) return error;
    lines += entry_line(entry.offset, entry.name);
  }
  pending_.clear();
  pending_bytes_ = 0;
  return file_.write_all(lines.data(), lines.size());
}

std::error_code ResumeRecord::remove() {
  if (auto error = file_.close()) return error;
  std::error_code error;
  std::filesystem::remove(path_, error);
  return error;
}

}  // namespace quillmoor::sources::range
