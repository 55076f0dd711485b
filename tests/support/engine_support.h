#pragma once
// Shared pieces for tests that run the update engine in-process: folders the
// engine may touch, captured log lines, a cancel switch and event collection.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/common.h>

#include "quillmoor/event_channel.h"
#include "quillmoor/signal.h"

namespace quillmoor::test {

// Points HOME, XDG_DATA_HOME and TMPDIR at a fresh folder for the whole test
// program, before the engine computes its locations (they are computed once per
// process). Register it at namespace scope:
//   const auto* folders = ::testing::AddGlobalTestEnvironment(new EngineFolders);
class EngineFolders : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static std::filesystem::path root();         // holds the folders below, and room for fixtures
  static std::filesystem::path data_home();    // XDG_DATA_HOME
  static std::filesystem::path temp_folder();  // TMPDIR
  // Empties the data home and the temporary folder (between tests).
  static void clear();
};

// The build folder and the version file, as the engine computes them under EngineFolders.
std::filesystem::path build_folder();
std::filesystem::path version_file();
// Where the tests' stand-in games leave their mark when they start.
std::filesystem::path launch_marker();

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

// Records every line of the engine's loggers ("core", "core::api"); attached
// once per process, cleared per test.
class LogCapture {
 public:
  static LogCapture& instance();
  void clear();
  std::vector<LogRecord> records() const;
  // The texts written to `target`, in order.
  std::vector<std::string> texts(const std::string& target) const;

  void add(LogRecord record);

 private:
  LogCapture() = default;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// The window's cancel signal in small: the awaitable for start_update, and fire().
class CancelSwitch {
 public:
  CancelSwitch();
  CancelAwaitable awaitable();
  void fire();

 private:
  SignalSender cancel_;
};

// Every event until the channel is disconnected or `limit` has passed.
std::vector<UpdateEvent> collect_events(EventReceiver& receiver, std::chrono::milliseconds limit);
std::vector<std::string> debug_texts(const std::vector<UpdateEvent>& events);

// Descriptors of this process that still point to a deleted ".tmp" file.
int open_deleted_temp_files();

// Polls `condition` every 5 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace quillmoor::test
