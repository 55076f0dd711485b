#pragma once
// One process-wide log on standard error, and in a log file when one is named.
// Every line carries a time stamp, the level, the target (the module that wrote
// it) and the message.

#include <filesystem>
#include <memory>
#include <optional>

#include <spdlog/logger.h>

namespace quillmoor::logging {

// The environment variable that holds the level filter.
inline constexpr const char* kFilterVariable = "QUILLMOOR_LOG";

// Sets the filter variable to "info" when it is unset or not valid UTF-8, then
// creates the loggers. The filter decides what standard error shows; `log_file`
// (rotated at 1 MiB, three old files kept) gets at least info from every
// target. A log file that cannot be opened or written is reported once on
// standard error and the run goes on without it. Call once, before any task
// starts.
void init(const std::optional<std::filesystem::path>& log_file = std::nullopt);

// init() with the launcher's own file: launcher.log in locations::LOG_FOLDER().
void init_with_launcher_log();

// The logger of a target: "main", "main::view", "core" or "core::api".
std::shared_ptr<spdlog::logger> get(const char* target);

}  // namespace quillmoor::logging
