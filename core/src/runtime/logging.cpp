#include "quillmoor/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/locations.h"
#include "runtime/log_file_sink.h"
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

// The file holds at least this, whatever the filter lets through to standard error.
constexpr auto kFileLevel = spdlog::level::info;

std::unique_ptr<spdlog::formatter> line_format() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Set here too: the file sink may report on it before any logger exists.
  sink->set_formatter(line_format());
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> shared_sink() {
  static auto sink = make_stderr_sink();
  return sink;
}

// A new sink, as the loggers' patterns reach only the sinks they hold already.
std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path& file) {
  auto sink = std::make_shared<LogFileSink>(file, shared_sink());
  sink->set_formatter(line_format());
  return sink;
}

// Caller holds creation_mutex(). Replaced by each init() that names a file.
std::shared_ptr<spdlog::sinks::sink>& file_sink() {
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

// Each target reaches the two shared sinks through views of its own, which
// carry its levels: the filter's for standard error, at least info for the file.
struct TargetViews {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> to_stderr;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> to_file;
};

TargetViews views_of(spdlog::logger& logger) {
  return {std::static_pointer_cast<spdlog::sinks::dist_sink_mt>(logger.sinks().at(0)),
          std::static_pointer_cast<spdlog::sinks::dist_sink_mt>(logger.sinks().at(1))};
}

// The logger's level, as the filter set it, becomes the level of its standard
// error; the logger itself lets through what either sink takes.
void split_levels(spdlog::logger& logger) {
  const auto filtered = logger.level();
  const auto views = views_of(logger);
  views.to_stderr->set_level(filtered);
  const auto file_level = std::min(filtered, kFileLevel);
  views.to_file->set_level(file_level);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> file_sinks;
  if (file_sink()) file_sinks.push_back(file_sink());
  views.to_file->set_sinks(std::move(file_sinks));
  logger.set_level(file_level);
}

std::vector<std::string>& registered_targets() {
  static std::vector<std::string> targets;
  return targets;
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
  auto to_stderr =
      std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<std::shared_ptr<spdlog::sinks::sink>>{shared_sink()});
  auto to_file = std::make_shared<spdlog::sinks::dist_sink_mt>();
  auto logger =
      std::make_shared<spdlog::logger>(target, spdlog::sinks_init_list{std::move(to_stderr), std::move(to_file)});
  // Picks up the registry's pattern and the levels loaded from the filter.
  spdlog::initialize_logger(logger);
  split_levels(*logger);
  registered_targets().push_back(target);
  return logger;
}

}  // namespace

void init(const std::optional<std::filesystem::path>& log_file) {
  const std::string filter = ensure_filter_variable();
  std::lock_guard lock(creation_mutex());
  file_sink() = log_file ? make_file_sink(*log_file) : nullptr;
  spdlog::set_pattern(kPattern, spdlog::pattern_time_type::utc);
  spdlog::set_level(spdlog::level::info);
  for (const char* target : kTargets) {
    find_or_register(target);
  }
  // Only now: levels loaded earlier would be overwritten by initialize_logger.
  spdlog::cfg::helpers::load_levels(filter);
  for (const std::string& target : registered_targets()) {
    if (auto logger = spdlog::get(target)) split_levels(*logger);
  }
}

void init_with_launcher_log() {
  auto folder = locations::LOG_FOLDER();
  if (folder) {
    init(*folder / "launcher.log");
    return;
  }
  init();
  get("main")->warn("cannot open the log file: {}; the log goes to standard error only", folder.error().message());
}

std::shared_ptr<spdlog::logger> get(const char* target) {
  std::lock_guard lock(creation_mutex());
  return find_or_register(target);
}

}  // namespace quillmoor::logging
