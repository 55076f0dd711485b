#include "quillmoor/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "text/text_decoding.h"

namespace quillmoor::logging {

namespace {

constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%eZ %l %n] %v";
constexpr const char* kDefaultFilter = "info";
constexpr const char* kTargets[] = {"main", "main::view", "core", "core::api"};

std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<spdlog::sinks::sink> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return sink;
}

void set_process_variable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// Set in the process environment, so that the game started later inherits it.
std::string ensure_filter_variable() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !text::is_valid_utf8(value)) {
    set_process_variable(kFilterVariable, kDefaultFilter);
    return kDefaultFilter;
  }
  return value;
}

// Caller holds creation_mutex().
std::shared_ptr<spdlog::logger> find_or_register(const std::string& target) {
  if (auto existing = spdlog::get(target)) {
    return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(target, shared_sink());
  // Picks up the registry's pattern and the levels loaded from the filter.
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace

void init() {
  const std::string filter = ensure_filter_variable();
  std::lock_guard lock(creation_mutex());
  spdlog::set_pattern(kPattern, spdlog::pattern_time_type::utc);
  spdlog::set_level(spdlog::level::info);
  for (const char* target : kTargets) {
    find_or_register(target);
  }
  // Only now: levels loaded earlier would be overwritten by initialize_logger.
  spdlog::cfg::helpers::load_levels(filter);
}

std::shared_ptr<spdlog::logger> get(const char* target) {
  std::lock_guard lock(creation_mutex());
  return find_or_register(target);
}

}  // namespace quillmoor::logging
