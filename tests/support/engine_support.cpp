#include "engine_support.h"

#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "platform/temp_names.h"
#include "quillmoor/locations.h"
#include "quillmoor/logging.h"
#include "test_environment.h"

namespace quillmoor::test {

namespace {

namespace fs = std::filesystem;

// The one path behind all the folder functions; it is empty until SetUp assigns it.
fs::path& root_path() {
  static fs::path path;
  return path;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // The message only views the logger name and the text, so both are copied into owned strings
  // before the call returns.
  void sink_it_(const spdlog::details::log_msg& message) override {
    LogCapture::instance().add({message.level, std::string(message.logger_name.begin(), message.logger_name.end()),
                                std::string(message.payload.begin(), message.payload.end())});
  }
  // Records go straight into memory, so there is nothing to flush.
  void flush_() override {}
};

void attach_capture_once() {
  static std::once_flag once;
  // Assigning a new list replaces the loggers' existing sinks. A repeat would do so again,
  // dropping sinks added since, hence the once-flag.
  std::call_once(once, [] {
    auto sink = std::make_shared<CaptureSink>();
    // Only the capture: the engine's lines would bury the test report.
    for (const char* target : {"core", "core::api"}) logging::get(target)->sinks() = {sink};
  });
}

}  // namespace

// The scratch folder is made before the temporary-folder variable changes, since its parent comes
// from the system's temporary folder. The subfolders must exist before the variables name them.
void EngineFolders::SetUp() {
  root_path() = make_scratch_folder("quillmoor-engine-");
  for (const char* name : {"home", "data", "tmp"}) fs::create_directories(root() / name);
  set_environment_variable("HOME", (root() / "home").string());
  set_environment_variable("XDG_DATA_HOME", data_home().string());
  set_environment_variable(kTempFolderVariable, temp_folder().string());
  attach_capture_once();
}

void EngineFolders::TearDown() {
  // With an error code, a failed removal does not throw at the end of the test run.
  std::error_code ignored;
  fs::remove_all(root_path(), ignored);
}

fs::path EngineFolders::root() { return root_path(); }
fs::path EngineFolders::data_home() { return root() / "data"; }
fs::path EngineFolders::temp_folder() { return root() / "tmp"; }

fs::path build_folder() { return *locations::BUILD_FOLDER(); }
fs::path version_file() { return *locations::VERSION_FILE(); }
fs::path launch_marker() { return EngineFolders::root() / "launched"; }

// Removes the entries but keeps the two folders, because the environment variables still point at
// them. Here a failed removal throws.
void EngineFolders::clear() {
  for (const fs::path& folder : {data_home(), temp_folder()}) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  }
}

LogCapture& LogCapture::instance() {
  static LogCapture capture;
  attach_capture_once();
  return capture;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Returns a copy made under the lock, so callers can go through it while other threads keep
// logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::texts(const std::string& target) const {
  std::vector<std::string> texts;
  for (const auto& record : records()) {
    if (record.target == target) texts.push_back(record.text);
  }
  return texts;
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

CancelSwitch::CancelSwitch() : cancel_(make_signal().sender) {}

// std::function needs a copyable callable, so the receiver is held by a shared_ptr that copies
// share. The wait moves the receiver out, so the awaitable can be started only once. The callback
// ignores the wait's result and calls on_cancel whatever it was.
CancelAwaitable CancelSwitch::awaitable() {
  auto receiver = std::make_shared<SignalReceiver>(cancel_.subscribe());
  return [receiver](std::function<void()> on_cancel) {
    SignalReceiver::async_wait_changed(std::move(*receiver),
                                       [on_cancel = std::move(on_cancel)](SignalWait) { on_cancel(); });
  };
}

void CancelSwitch::fire() {
  // Sends only while someone is subscribed; otherwise firing does nothing.
  if (cancel_.receiver_count() > 0) cancel_.send();
}

std::vector<UpdateEvent> collect_events(EventReceiver& receiver, std::chrono::milliseconds limit) {
  std::vector<UpdateEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UpdateEvent event;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait gets just the time left, so a stream of events cannot extend the limit. Below one
    // millisecond this rounds down to zero, and the loop then polls until the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const ReceiveStatus status = receiver.receive_for(event, left);
    if (status == ReceiveStatus::Disconnected) break;
    if (status == ReceiveStatus::Received) events.push_back(event);
  }
  return events;
}

std::vector<std::string> debug_texts(const std::vector<UpdateEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) texts.push_back(debug_text(event));
  return texts;
}

#ifdef _WIN32
// A delete-on-close file stays listed in its folder until its last handle closes.
int open_deleted_temp_files() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(EngineFolders::temp_folder(), error)) {
    std::error_code unreadable;
    if (entry.is_regular_file(unreadable) && platform::is_temp_name(entry.path().filename().string())) ++count;
  }
  return count;
}
#else
int open_deleted_temp_files() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.find("/.tmp") != std::string::npos && target.ends_with("(deleted)")) ++count;
  }
  return count;
}
#endif

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillmoor::test
