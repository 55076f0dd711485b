#pragma once
// The log file a player can send to support: spdlog's rotating file sink,
// guarded so that a log that cannot be written never stops the launcher.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace quillmoor::logging {

// 1 MiB a file and three old ones (launcher.1.log ... launcher.3.log, as spdlog
// names them): the folder never holds more than 4 MiB.
inline constexpr std::size_t kLogFileBytes = 1024 * 1024;
inline constexpr std::size_t kOldLogFiles = 3;

// Appends every line to `file` and flushes it at once (the process ends with
// _Exit, and a crash must not lose the lines before it). The first failure to
// open or write the file is reported once through `report_to` (standard
// error); the file is then left alone for the rest of the run.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(const std::filesystem::path& file, std::shared_ptr<spdlog::sinks::sink> report_to);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;
  void set_pattern_(const std::string& pattern) override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  void give_up(const char* doing, const std::exception& error);

  std::string file_text_;
  std::shared_ptr<spdlog::sinks::sink> report_to_;
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
};

}  // namespace quillmoor::logging
