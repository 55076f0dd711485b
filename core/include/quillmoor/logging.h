#pragma once
// One process-wide log on standard error. Every line carries a time stamp, the
// level, the target (the module that wrote it) and the message.

#include <memory>

#include <spdlog/logger.h>

namespace quillmoor::logging {

// The environment variable that holds the level filter.
inline constexpr const char* kFilterVariable = "QUILLMOOR_LOG";

// Sets the filter variable to "info" when it is unset or not valid UTF-8, then
// creates the loggers. Call once, before any task starts.
void init();

// The logger of a target: "main", "main::view", "core" or "core::api".
std::shared_ptr<spdlog::logger> get(const char* target);

}  // namespace quillmoor::logging
