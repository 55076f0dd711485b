// The swap when other programs hold the game's files: retries with a pause,
// the status while it waits, the failure that names the holders, and the
// game that still runs. Errors that only Windows gives come through the
// platform layer's InstallFiles; the running game and the file held open are
// real processes (the Windows hold runs under Wine).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_contents.h"
#include "paths.h"
#include "platform/files_in_use.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/signal.h"
#include "test_environment.h"
#include "update/install/files_in_use.h"
#include "update/install/install_steps.h"
#include "update/install/owned_paths.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Files = std::map<std::string, std::string>;

const Files kOldBuild{{"Quillmoor.exe", "old game"}, {"old.pak", "old data"}, {"version.txt", "1.0"}};
const Files kNewTree{{"Quillmoor.exe", "new game"}, {"data/new.pak", "new data"}};
const std::string kHeldMessage = "Quillmoor.exe (process 1234) is using the game's files; close it and start again";

Files files_in(const fs::path& root) {
  Files files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.symlink_status().type() == fs::file_type::regular)
      files[fs::relative(entry.path(), root).generic_string()] = test::read_file(entry.path());
  return files;
}

void write_tree(const fs::path& root, const Files& files) {
  for (const auto& [name, content] : files) test::write_file(root / name, content);
}

Files with_version(Files files, const std::string& version) {
  files["version.txt"] = version;
  return files;
}

// ---- the timing --------------------------------------------------------------

struct PauseCase {
  int failures;
  milliseconds waited;
  std::optional<milliseconds> pause;
};

TEST(FilesInUseWait, PausesDoubleUpToTheLongestAndStopAtTheLimit) {
  const FilesInUseWait policy;  // 100 ms doubling to 2 s, 30 s in all
  const std::vector<PauseCase> cases{
      {1, 0ms, 100ms},
      {2, 100ms, 200ms},
      {3, 300ms, 400ms},
      {4, 700ms, 800ms},
      {5, 1500ms, 1600ms},
      {6, 3100ms, 2000ms},
      {40, 5000ms, 2000ms},
      {19, 29100ms, 900ms},
      {20, 30000ms, std::nullopt},
      {3, 31000ms, std::nullopt},
      {0, 0ms, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install::pause_after(c.failures, c.waited, policy), c.pause)
        << "after " << c.failures << " failures, " << c.waited.count() << " ms";
}

TEST(FilesInUseWait, ThePausesAddUpToTheLimit) {
  const FilesInUseWait policy;
  milliseconds waited{0};
  int tries = 1;
  while (auto pause = install::pause_after(tries, waited, policy)) {
    waited += *pause;
    ++tries;
  }
  EXPECT_EQ(waited, 30s);
  EXPECT_EQ(tries, 20);
}

TEST(FilesInUseMessage, NamesEachHolder) {
  using P = platform::RunningProcess;
  const std::vector<std::pair<std::vector<P>, std::string>> cases{
      {{{"Quillmoor.exe", 1234}}, kHeldMessage},
      {{{"Quillmoor.exe", 1234}, {"scan.exe", 7}},
       "Quillmoor.exe (process 1234) and scan.exe (process 7) are using the game's files; close them and start again"},
      {{{"a.exe", 1}, {"b.exe", 2}, {"c.exe", 3}},
       "a.exe (process 1), b.exe (process 2) and c.exe (process 3) are using the game's files; close them and start "
       "again"},
      {{}, "another program is using x.pak; close it and start again"},
  };
  for (const auto& [processes, message] : cases) EXPECT_EQ(install::in_use_message(processes, "x.pak"), message);
}

// ---- errors that Windows gives, through the platform layer ---------------------

enum class Operation { Move, Delete };

// Fails the moves or deletes of one path, as a program that holds a file in it would.
class HeldByAnotherProgram : public platform::InstallFiles {
 public:
  HeldByAnotherProgram(fs::path path, Operation operation, std::error_code error, int failures)
      : path_(std::move(path)), operation_(operation), error_(error), failures_(failures) {}

  std::error_code rename_folder(const fs::path& from, const fs::path& to) override {
    if (operation_ == Operation::Move && from == path_ && fails()) return error_;
    return InstallFiles::rename_folder(from, to);
  }
  std::error_code remove_tree(const fs::path& path) override {
    if (operation_ == Operation::Delete && path == path_ && fails()) return error_;
    return InstallFiles::remove_tree(path);
  }
  std::vector<platform::RunningProcess> processes_using(const fs::path&) override { return {{"Quillmoor.exe", 1234}}; }

  int failures_seen() const { return seen_; }

 private:
  bool fails() {
    ++seen_;
    return failures_ < 0 || seen_ <= failures_;
  }
  fs::path path_;
  Operation operation_;
  std::error_code error_;
  int failures_;  // -1: held throughout
  int seen_ = 0;
};

class FilesInUse : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "tmp");
    temp_variable_.emplace(test::kTempFolderVariable, (scratch_.path() / "tmp").string());
    write_tree(build_, kOldBuild);
    write_tree(temp_folder_, kNewTree);
  }

  InstallOptions quick_options() const {
    InstallOptions options;
    options.files_in_use = {10ms, 40ms, 400ms};
    options.game_close_limit = 10s;
    options.game_close_poll = 50ms;
    return options;
  }

  Expected<void, UpdateError> install(const InstallOptions& options) {
    install::SwapFiles files(options, &channel_.sender, &stop_.sender);
    return install::install_build_stopping_after(temp_folder_, build_, build_ / "version.txt", "2.0", std::nullopt,
                                                 files);
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> seen;
    UpdateEvent event = Complete{};
    while (channel_.receiver.try_receive(event) == ReceiveStatus::Received) seen.push_back(debug_text(event));
    return seen;
  }

  void expect_old_build_whole() {
    EXPECT_EQ(files_in(build_), kOldBuild);
    EXPECT_FALSE(fs::exists(install::previous_build_folder_for(build_)));
  }

  test::ScratchFolder scratch_;
  std::optional<test::ScopedEnvironmentVariable> temp_variable_;
  fs::path build_ = scratch_.path() / "QLR" / "data";
  fs::path temp_folder_ = scratch_.path() / "tmp" / ".tmpInUse1";
  EventChannel channel_ = make_event_channel();
  Signal stop_ = make_signal();
};

// Which step meets the held file: the move of the build aside (a folder with
// a file held inside will not move), the move of the new tree in, the delete
// of what an earlier run left.
enum class Step { MoveAside, MoveIn, RemoveLeftover };

struct HeldCase {
  const char* name;
  Step step;
  int calls;  // of the failing operation on its path, when the first three fail
};

const std::vector<HeldCase> kHeldSteps{
    {"moving the build aside", Step::MoveAside, 4},
    {"moving the new build in", Step::MoveIn, 4},
    // and once more for the replaced build, which leaves by the same name
    {"removing a leftover", Step::RemoveLeftover, 5},
};

std::shared_ptr<HeldByAnotherProgram> held_at(Step step, const fs::path& build, std::error_code error, int failures) {
  switch (step) {
    case Step::MoveAside: return std::make_shared<HeldByAnotherProgram>(build, Operation::Move, error, failures);
    case Step::MoveIn:
      return std::make_shared<HeldByAnotherProgram>(install::staging_folder_for(build), Operation::Move, error,
                                                    failures);
    case Step::RemoveLeftover:
      return std::make_shared<HeldByAnotherProgram>(install::previous_build_folder_for(build), Operation::Delete, error,
                                                    failures);
  }
  return nullptr;
}

TEST_F(FilesInUse, EachStepWaitsForFilesThatAreLetGo) {
  for (const auto& error : platform::file_in_use_errors()) {
    for (const auto& c : kHeldSteps) {
      SCOPED_TRACE(std::string(c.name) + ": " + error.message());
      fs::remove_all(scratch_.path() / "QLR");
      write_tree(build_, kOldBuild);
      write_tree(temp_folder_, kNewTree);
      if (c.step == Step::RemoveLeftover) write_tree(install::previous_build_folder_for(build_), {{"x", "left"}});
      auto options = quick_options();
      auto held = held_at(c.step, build_, error, 3);
      options.files = held;

      const auto installed = install(options);
      ASSERT_TRUE(installed) << installed.error().debug();
      EXPECT_EQ(files_in(build_), with_version(kNewTree, "2.0"));
      EXPECT_EQ(held->failures_seen(), c.calls);
      EXPECT_EQ(statuses(), (std::vector<std::string>{"UpdateStatus(WaitingForFiles)", "UpdateStatus(Unpack)"}));
    }
  }
}

TEST_F(FilesInUse, FilesHeldThroughoutEndInAFailureThatNamesTheHolderWithTheOldBuildWhole) {
  const auto in_use = platform::file_in_use_errors().front();
  for (const auto& c : kHeldSteps) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_.path() / "QLR");
    write_tree(build_, kOldBuild);
    write_tree(temp_folder_, kNewTree);
    if (c.step == Step::RemoveLeftover) write_tree(install::previous_build_folder_for(build_), {{"x", "left"}});
    auto options = quick_options();
    options.files = held_at(c.step, build_, in_use, -1);

    const auto started = std::chrono::steady_clock::now();
    const auto installed = install(options);
    ASSERT_FALSE(installed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, options.files_in_use.limit);
    EXPECT_EQ(installed.error().kind(), UpdateError::Kind::IoError);
    EXPECT_EQ(installed.error().message(), kHeldMessage);
    EXPECT_EQ(files_in(build_), kOldBuild);
    EXPECT_FALSE(fs::exists(install::staging_folder_for(build_)));
    EXPECT_EQ(statuses(), std::vector<std::string>{"UpdateStatus(WaitingForFiles)"});
  }
}

// Every delete held, as a scanner that holds one file of each folder would.
class EveryDeleteHeld : public platform::InstallFiles {
 public:
  std::error_code remove_tree(const fs::path&) override {
    ++tries_;
    return platform::file_in_use_errors().front();
  }
  std::vector<platform::RunningProcess> processes_using(const fs::path&) override { return {{"Quillmoor.exe", 1234}}; }
  int tries() const { return tries_; }

 private:
  int tries_ = 0;
};

TEST_F(FilesInUse, TheMovesAndDeletesOfOneInstallShareTheirLimit) {
  auto options = quick_options();
  auto held = std::make_shared<EveryDeleteHeld>();
  options.files = held;
  install::SwapFiles files(options, &channel_.sender, &stop_.sender);
  fs::create_directories(install::previous_build_folder_for(build_));
  fs::create_directories(install::staging_folder_for(build_));

  EXPECT_TRUE(files.remove_owned_tree(install::previous_build_folder_for(build_), build_));
  const int first_tries = held->tries();
  EXPECT_GT(first_tries, 2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(files.remove_owned_tree(install::staging_folder_for(build_), build_));
  EXPECT_EQ(held->tries() - first_tries, 1) << "the second delete waited again";
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.files_in_use.limit);
}

TEST_F(FilesInUse, OtherFailuresAreNotWaitedFor) {
  auto options = quick_options();
  auto held = held_at(Step::MoveAside, build_, std::make_error_code(std::errc::read_only_file_system), -1);
  options.files = held;
  const auto installed = install(options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(held->failures_seen(), 1);
  EXPECT_NE(installed.error().message(), kHeldMessage);
  EXPECT_EQ(statuses(), std::vector<std::string>{});
  expect_old_build_whole();
}

TEST_F(FilesInUse, AStopRequestEndsTheWaitWithTheOldBuildWhole) {
  auto options = quick_options();
  options.files_in_use.limit = 30s;
  options.files = held_at(Step::MoveAside, build_, platform::file_in_use_errors().front(), -1);
  std::thread cancel([this] {
    std::this_thread::sleep_for(200ms);
    stop_.receiver = make_signal().receiver;  // drops the only receiver, as the window's cancel does
  });
  const auto started = std::chrono::steady_clock::now();
  const auto installed = install(options);
  cancel.join();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), UpdateError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  expect_old_build_whole();
}

// ---- real processes ------------------------------------------------------------

fs::path hold_file_tool() {
#ifdef _WIN32
  return test::binary_dir() / "bin" / "hold_file.exe";
#else
  return test::binary_dir() / "bin" / "hold_file";
#endif
}

// A process of the test's own that holds a file open (tests/tools/hold_file);
// the test ends it if it still runs.
class Holder {
 public:
  Holder(const fs::path& executable, const fs::path& file, double seconds, const fs::path& ready) {
    const std::string seconds_text = std::to_string(seconds);
#ifdef _WIN32
    std::wstring line = L"\"" + executable.wstring() + L"\" \"" + file.wstring() + L"\" " +
                        std::wstring(seconds_text.begin(), seconds_text.end()) + L" \"" + ready.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
      id_ = process.dwProcessId;
    }
#else
    std::vector<std::string> args{executable.string(), file.string(), seconds_text, ready.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) id_ = static_cast<std::uint32_t>(pid);
#endif
    for (int i = 0; i < 1000 && running() && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Holder() {
#ifdef _WIN32
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
#else
    if (id_ != 0 && !ended_) {
      kill(static_cast<pid_t>(id_), SIGKILL);
      waitpid(static_cast<pid_t>(id_), nullptr, 0);
    }
#endif
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  std::uint32_t id() const { return id_; }
  bool running() {
#ifdef _WIN32
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
#else
    if (id_ == 0 || ended_) return false;
    ended_ = waitpid(static_cast<pid_t>(id_), nullptr, WNOHANG) != 0;
    return !ended_;
#endif
  }

 private:
  std::uint32_t id_ = 0;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  bool ended_ = false;
#endif
};

// The game started from its build folder: the swap would succeed on Linux and
// leave the game without the files it has not opened yet. (Wine's Restart
// Manager names no one: there the game is found as the process started from
// its executable.)
TEST_F(FilesInUse, TheInstallWaitsForTheGameToClose) {
  fs::copy_file(hold_file_tool(), build_ / "Quillmoor.exe", fs::copy_options::overwrite_existing);
  Holder game(build_ / "Quillmoor.exe", build_ / "old.pak", 1.0, scratch_.path() / "ready");
  ASSERT_TRUE(game.running());

  const auto installed = install(quick_options());
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_FALSE(game.running());
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "2.0"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"UpdateStatus(WaitingForGame)", "UpdateStatus(Unpack)"}));
}

TEST_F(FilesInUse, AGameThatStillRunsEndsInAFailureThatNamesItWithTheOldBuildWhole) {
  fs::copy_file(hold_file_tool(), build_ / "Quillmoor.exe", fs::copy_options::overwrite_existing);
  const Files old_build = files_in(build_);
  Holder game(build_ / "Quillmoor.exe", build_ / "old.pak", 60.0, scratch_.path() / "ready");
  ASSERT_TRUE(game.running());
  auto options = quick_options();
  options.game_close_limit = 500ms;

  const auto installed = install(options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "Quillmoor.exe (process " + std::to_string(game.id()) +
                                             ") is using the game's files; close it and start again");
  EXPECT_TRUE(game.running());
  EXPECT_EQ(files_in(build_), old_build);
  EXPECT_FALSE(fs::exists(install::staging_folder_for(build_)));
  EXPECT_EQ(statuses(), std::vector<std::string>{"UpdateStatus(WaitingForGame)"});
}

#ifndef _WIN32
TEST_F(FilesInUse, AProgramElsewhereThatHoldsAFileIsNoGame) {
  Holder reader(hold_file_tool(), build_ / "old.pak", 60.0, scratch_.path() / "ready");
  ASSERT_TRUE(reader.running());
  EXPECT_EQ(platform::system_install_files().game_processes(build_ / "Quillmoor.exe", build_),
            std::vector<platform::RunningProcess>{});
  EXPECT_EQ(platform::system_install_files().processes_using(build_),
            (std::vector<platform::RunningProcess>{{"hold_file", reader.id()}}));
}
#else
// Under Wine a file held without FILE_SHARE_DELETE refuses delete access, as on
// Windows. The holder runs from the build folder, as an overlay or a tool
// shipped with the game would; Wine's Restart Manager names no one, so it is named as
// a process started from there.
TEST_F(FilesInUse, AFileLetGoAfterTwoSecondsLetsTheUpdateThrough) {
  fs::create_directories(build_ / "tools");
  fs::copy_file(hold_file_tool(), build_ / "tools" / "hold_file.exe");
  const fs::path held = build_ / "old.pak";
  Holder holder(build_ / "tools" / "hold_file.exe", held, 2.0, scratch_.path() / "ready");
  ASSERT_TRUE(holder.running());
  ASSERT_TRUE(platform::system_install_files().first_held_file(build_));

  auto options = quick_options();
  options.files_in_use.limit = 20s;
  const auto started = std::chrono::steady_clock::now();
  const auto installed = install(options);
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "2.0"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"UpdateStatus(WaitingForFiles)", "UpdateStatus(Unpack)"}));
}

TEST_F(FilesInUse, AFileHeldThroughoutEndsInAFailureThatNamesTheHolderWithTheOldBuildWhole) {
  fs::create_directories(build_ / "tools");
  fs::copy_file(hold_file_tool(), build_ / "tools" / "hold_file.exe");
  const Files old_build = files_in(build_);
  Holder holder(build_ / "tools" / "hold_file.exe", build_ / "old.pak", 60.0, scratch_.path() / "ready");
  ASSERT_TRUE(holder.running());

  auto options = quick_options();
  options.files_in_use.limit = 3s;
  const auto installed = install(options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "hold_file.exe (process " + std::to_string(holder.id()) +
                                             ") is using the game's files; close it and start again");
  EXPECT_TRUE(holder.running());
  EXPECT_EQ(files_in(build_), old_build);
  EXPECT_FALSE(fs::exists(install::staging_folder_for(build_)));
  EXPECT_EQ(statuses(), std::vector<std::string>{"UpdateStatus(WaitingForFiles)"});
}
#endif

}  // namespace
}  // namespace quillmoor
