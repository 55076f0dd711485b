#include "runtime/log_file_sink.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include <type_traits>

#include "platform/files.h"

namespace quillmoor::logging {
namespace {

// spdlog takes wide names where it was built for them (Windows), so that a
// user folder outside the ANSI code page still works.
template <class Name = spdlog::filename_t>
Name spdlog_file_name(const std::filesystem::path& file) {
  if constexpr (std::is_same_v<Name, std::filesystem::path::string_type>) {
    return file.native();
  } else {
    return file.string();
  }
}

}  // namespace

LogFileSink::LogFileSink(const std::filesystem::path& file, std::shared_ptr<spdlog::sinks::sink> report_to)
    : file_text_(platform::path_to_utf8(file)), report_to_(std::move(report_to)) {
  try {
    file_ = std::make_unique<spdlog::sinks::rotating_file_sink_st>(spdlog_file_name(file), kLogFileBytes, kOldLogFiles);
  } catch (const std::exception& error) {
    give_up("open", error);
  }
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& message) {
  if (!file_) return;
  try {
    file_->log(message);
    file_->flush();
  } catch (const std::exception& error) {
    give_up("write", error);
  }
}

void LogFileSink::flush_() {
  if (!file_) return;
  try {
    file_->flush();
  } catch (const std::exception& error) {
    give_up("write", error);
  }
}

void LogFileSink::set_pattern_(const std::string& pattern) {
  set_formatter_(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void LogFileSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  if (file_) file_->set_formatter(formatter->clone());
  formatter_ = std::move(formatter);
}

// spdlog's file helper may hold no open file after a failed write or rotation,
// and writes through it unchecked: the file is not touched again.
void LogFileSink::give_up(const char* doing, const std::exception& error) {
  file_.reset();
  const std::string text = fmt::format("cannot {} the log file {}: {}; the log goes to standard error only", doing,
                                       file_text_, error.what());
  spdlog::details::log_msg report("main", spdlog::level::warn, text);
  if (report_to_) report_to_->log(report);
}

}  // namespace quillmoor::logging
