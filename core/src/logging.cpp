/*
 * Gives each log target its own named spdlog logger, all writing to one shared standard error
 * sink. init() settles the filter variable, sets pattern and base level, registers the known
 * targets and applies the filter last. get() then finds a logger by name or creates it, under the
 * same mutex that init() holds while registering.
 */
#include "quillmoor/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmoor::logging {

namespace {

// The literal Z is true only because init() asks for UTC time with this pattern.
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

bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // A lead of 0xC0 or 0xC1 could only begin an overlong form, so two-byte leads start at 0xC2.
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The second byte's range narrows for some leads: ED A0 80 would be the surrogate U+D800 and
      // fails because 0xA0 is above 0x9F.
      if (lead == 0xE0) second_min = 0xA0;
      if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;
      if (lead == 0xF4) second_max = 0x8F;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the text, so the reads below stay in bounds.
    if (i + length > text.size()) {
      return false;
    }
    if (length > 1) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (second < second_min || second > second_max) {
        return false;
      }
      for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation_byte(static_cast<unsigned char>(text[i + k]))) {
          return false;
        }
      }
    }
    i += length;
  }
  return true;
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
  // An empty value passes the UTF-8 check and is kept.
  if (value == nullptr || !is_valid_utf8(value)) {
    set_process_variable(kFilterVariable, kDefaultFilter);
    return kDefaultFilter;
  }
  return value;
}

// Caller holds creation_mutex().
std::shared_ptr<spdlog::logger> find_or_register(const std::string& target) {
  // Lookup and registration are separate steps; without the lock two threads could both miss here,
  // and spdlog throws when a name is registered twice.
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
  // Base level for targets the filter does not mention: with "core=debug", "main" stays at info.
  spdlog::set_level(spdlog::level::info);
  for (const char* target : kTargets) {
    find_or_register(target);
  }
  // Only now: levels loaded earlier would be overwritten by initialize_logger.
  spdlog::cfg::helpers::load_levels(filter);
}

// A name outside kTargets is registered on its first request.
std::shared_ptr<spdlog::logger> get(const char* target) {
  std::lock_guard lock(creation_mutex());
  return find_or_register(target);
}

}  // namespace quillmoor::logging
