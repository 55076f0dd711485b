#include "update/range/resume_record.h"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmoor::remote_zip {

namespace {

using nlohmann::json;

std::filesystem::path record_path(const std::filesystem::path& staging) {
  return staging / std::string(kResumeRecordName);
}

// A name or validator that is not valid UTF-8 is written with U+FFFD in its
// place; it then matches nothing in the next run, which only costs a fetch.
std::string line_of(const json& record) {
  return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string identity_line(const ArchiveIdentity& archive) {
  return line_of({{"address", archive.address}, {"validator", archive.validator}, {"size", archive.size}});
}

std::string entry_line(std::uint64_t offset, const std::string& name) {
  return line_of({{"offset", offset}, {"name", name}});
}

}  // namespace

FinishedEntries read_finished_entries(const std::filesystem::path& staging, const ArchiveIdentity& archive) {
  FinishedEntries finished;
  // Without a validator the server gives no way to know the file is the same.
  if (archive.validator.empty()) return finished;
  std::ifstream record(record_path(staging), std::ios::binary);
  std::string line;
  if (!std::getline(record, line) || line + "\n" != identity_line(archive)) return finished;
  while (std::getline(record, line)) {
    const json entry = json::parse(line, nullptr, false);
    // A line cut short by a crash ends the record.
    if (entry.is_discarded() || !entry.is_object() || !entry.contains("offset") || !entry["offset"].is_number_unsigned() ||
        !entry.contains("name") || !entry["name"].is_string())
      break;
    finished.emplace(entry["offset"].get<std::uint64_t>(), entry["name"].get<std::string>());
  }
  return finished;
}

Expected<ResumeRecord, std::error_code> ResumeRecord::start(const std::filesystem::path& staging,
                                                           const ArchiveIdentity& archive, const FinishedEntries& kept) {
  const auto path = record_path(staging);
  auto file = platform::create_output_file(path, 0);
  if (!file) return unexpected(file.error());
  std::string text = identity_line(archive);
  for (const auto& [offset, name] : kept) text += entry_line(offset, name);
  if (auto error = file->write_all(text.data(), text.size())) return unexpected(error);
  return ResumeRecord(path, std::move(*file));
}

std::error_code ResumeRecord::add(std::uint64_t offset, const std::string& name) {
  const std::string line = entry_line(offset, name);
  return file_.write_all(line.data(), line.size());
}

std::error_code ResumeRecord::remove() {
  if (auto error = file_.close()) return error;
  std::error_code error;
  std::filesystem::remove(path_, error);
  return error;
}

}  // namespace quillmoor::remote_zip
