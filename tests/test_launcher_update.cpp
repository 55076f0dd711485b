// The launcher's own update against a loopback server: the real launchers of
// two release versions, published with the studio's script, signed or not.
// The whole run through the window is in test_launcher_e2e.cpp.
#ifndef _WIN32  // whole file: POSIX processes and the minisign tool

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_contents.h"
#include "paths.h"
#include "quillmoor/logging.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "test_server.h"
#include "tmpfs_mount.h"
#include "update/launcher_update.h"

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnVersion = "0.1.0";
const std::string kNextVersion = QUILLMOOR_NEXT_LAUNCHER_VERSION;
const fs::path kNextLauncher = QUILLMOOR_NEXT_LAUNCHER_BINARY;

// The "core" log's lines as "level|message", while it lives.
class CoreLogCapture {
 public:
  CoreLogCapture() : logger_(logging::get("core")), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
    sink_->set_pattern("%l|%v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
  }
  ~CoreLogCapture() { std::erase(logger_->sinks(), sink_); }
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void run_script(const std::string& command) {
  const auto result = run_child({"/bin/bash", "-c", command}, {std::string("PATH=") + std::getenv("PATH")});
  ASSERT_EQ(result.exit_status, 0) << command << "\n" << result.output;
}

std::string public_key(const fs::path& secret_key) {
  std::string text = read_file(fs::path(secret_key).replace_extension(".pub"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

class LauncherUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(site());
    fs::create_directories(launcher().parent_path());
    fs::copy_file(launcher_binary(), launcher());
  }

  fs::path site() const { return scratch_.path() / "site"; }
  fs::path launcher() const { return scratch_.path() / "installed" / "quillmoor-launcher"; }
  fs::path key() const { return scratch_.path() / "studio.key"; }
  std::string published_launcher_path(const std::string& version) const {
    return "/files/launcher/Linux/" + version + "/quillmoor-launcher";
  }

  void make_key() const {
    run_script(quoted(source_dir() / "scripts/make-signing-key") + " --no-password " + quoted(key()));
  }

  void publish(const fs::path& program, const std::string& version, bool signed_by_studio = false) const {
    std::string command = quoted(source_dir() / "scripts/publish-launcher");
    command += " " + quoted(program) + " '" + version + "' " + quoted(site());
    // The option after the other arguments, as the studio may write it.
    if (signed_by_studio) command += " --sign-key " + quoted(key());
    run_script(command);
  }

  // One run of the launcher's update against the site, keys as configured; what it logged.
  std::string update(const std::vector<std::string>& keys = {}, std::optional<fs::path> file = std::nullopt) {
    UpdateOptions options;
    options.signing_keys = keys;
    options.launcher_update = LauncherUpdate{file.value_or(launcher()), kOwnVersion};
    Signal stop = make_signal();
    auto version_document = url::Url::parse(server_.url("/files/WindowsPlayer_version.config.json"));
    EXPECT_TRUE(version_document);
    if (!version_document) return {};
    const CoreLogCapture log;
    update_launcher(*options.launcher_update, *version_document, stop.sender, options);
    return log.text();
  }

  // The run logged the warning that gives `reason`.
  static void expect_warned(const std::string& log, const std::string& reason) {
    EXPECT_NE(log.find("warning|launcher update failed, 0.1.0 stays: " + reason), std::string::npos) << log;
  }
  static void expect_no_warning(const std::string& log) { EXPECT_EQ(log.find("warning|"), std::string::npos) << log; }

  bool requested(const std::string& path) const {
    for (const auto& request : server_.requests())
      if (request.path == path) return true;
    return false;
  }

  void expect_launcher_kept() const {
    EXPECT_EQ(read_file(launcher()), read_file(launcher_binary()));
    EXPECT_FALSE(fs::exists(old_launcher_file(launcher())));
    EXPECT_FALSE(fs::exists(new_launcher_file(launcher())));
  }

  ScratchFolder scratch_;
  TestServer server_{TestServer::Options{scratch_.path() / "site", std::nullopt}};
};

TEST_F(LauncherUpdateTest, ReplacesItsOwnFileWithThePublishedLauncherKeepingTheOldOne) {
  publish(kNextLauncher, kNextVersion);
  const std::string log = update();
  expect_no_warning(log);
  EXPECT_NE(log.find("info|launcher update: 0.1.0 replaced by " + kNextVersion + ", which starts next time"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file(launcher()), read_file(kNextLauncher));
  EXPECT_EQ(read_file(old_launcher_file(launcher())), read_file(launcher_binary()));
  EXPECT_FALSE(fs::exists(new_launcher_file(launcher())));
  EXPECT_NE(fs::status(launcher()).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(LauncherUpdateTest, NoLauncherOnTheSiteChangesNothing) {
  const std::string log = update();
  expect_no_warning(log);
  EXPECT_NE(log.find("info|launcher update: none published ("), std::string::npos) << log;
  EXPECT_TRUE(requested("/files/launcher/Linux/version.txt"));
  expect_launcher_kept();
}

TEST_F(LauncherUpdateTest, ItsOwnVersionPublishedFetchesNothingMore) {
  publish(kNextLauncher, kOwnVersion);
  expect_no_warning(update());
  EXPECT_FALSE(requested(published_launcher_path(kOwnVersion)));
  expect_launcher_kept();
}

struct RefusedCase {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> program;  // what the studio publishes
  std::string version;
  std::string reason;  // the start of the warning's reason
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class RefusedLauncher : public LauncherUpdateTest, public ::testing::WithParamInterface<RefusedCase> {};

// Downloaded and then refused, because it does not run as that launcher: the old one stays.
TEST_P(RefusedLauncher, KeepsTheRunningLauncher) {
  publish(GetParam().program(scratch_.path()), GetParam().version);
  expect_warned(update(), GetParam().reason);
  EXPECT_TRUE(requested(published_launcher_path(GetParam().version)));
  expect_launcher_kept();
}

// Another program under the launcher's name: it runs, but is no launcher.
fs::path game_as_launcher(const fs::path& scratch) {
  const fs::path file = scratch / "game" / "quillmoor-launcher";
  fs::create_directories(file.parent_path());
  fs::copy_file(binary_dir() / "bin" / "sample_game", file);
  return file;
}

// An ELF header and nothing the system can run.
fs::path broken_launcher(const fs::path& scratch) {
  const fs::path file = scratch / "broken" / "quillmoor-launcher";
  write_file(file, std::string("\x7f"
                               "ELF",
                               4) +
                       std::string(60, '\0'));
  return file;
}

INSTANTIATE_TEST_SUITE_P(
    LauncherUpdate, RefusedLauncher,
    ::testing::Values(
        RefusedCase{"NotALauncher", game_as_launcher, "0.2.0", "the downloaded launcher says \""},
        RefusedCase{"AnotherVersion", [](const fs::path&) { return kNextLauncher; }, "0.3.0",
                    "the downloaded launcher says \"core " + kNextVersion + "\" to --version, not version 0.3.0"},
        RefusedCase{"FailsToStart", broken_launcher, "0.2.0", "the downloaded launcher does not start: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherUpdateTest, SignedLauncherIsTakenWithTheStudiosKey) {
  make_key();
  publish(kNextLauncher, kNextVersion, true);
  const std::string log = update({public_key(key())});
  expect_no_warning(log);
  EXPECT_NE(log.find("info|build manifest verified with the studio's first key"), std::string::npos) << log;
  EXPECT_EQ(read_file(launcher()), read_file(kNextLauncher));
}

TEST_F(LauncherUpdateTest, TamperedSignedLauncherIsRefused) {
  make_key();
  publish(kNextLauncher, kNextVersion, true);
  // Another launcher under the signed one's name: the manifest's digest tells them apart.
  const fs::path published = site() / "launcher/Linux" / kNextVersion / "quillmoor-launcher";
  std::string bytes = read_file(published);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(published, bytes);
  expect_warned(update({public_key(key())}), "the downloaded launcher does not match its signed manifest");
  expect_launcher_kept();
}

TEST_F(LauncherUpdateTest, UnsignedLauncherIsRefusedWhenTheStudiosKeysAreCompiledIn) {
  make_key();
  publish(kNextLauncher, kNextVersion);
  expect_warned(update({public_key(key())}), "the launcher is not signed: ");
  EXPECT_FALSE(requested(published_launcher_path(kNextVersion)));
  expect_launcher_kept();
}

// A launcher installed for all users: its folder is not the player's to write.
TEST_F(LauncherUpdateTest, UnwritableFolderIsLoggedAndSkipped) {
  publish(kNextLauncher, kNextVersion);
  std::string log;
  fs::path file = launcher();
  if (::geteuid() != 0) {
    fs::permissions(launcher().parent_path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    log = update();
    fs::permissions(launcher().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  } else {
    // Root writes into any folder, but not into a read-only file system.
    TmpfsMount mount(scratch_.path() / "read-only", "128m");
    if (!mount.available()) GTEST_SKIP() << mount.failure();
    file = mount.path() / "quillmoor-launcher";
    fs::copy_file(launcher_binary(), file);
    run_script("mount -o remount,ro " + quoted(mount.path()));
    log = update({}, file);
    EXPECT_EQ(read_file(file), read_file(launcher_binary()));
    EXPECT_FALSE(fs::exists(new_launcher_file(file)));
  }
  expect_no_warning(log);
  EXPECT_NE(log.find("info|launcher update: " + kNextVersion +
                     " is published, but the launcher's folder cannot be written ("),
            std::string::npos)
      << log;
  expect_launcher_kept();
}

// A kill after any step of the swap leaves a launcher under its own name; the
// next start's tidying leaves that launcher alone beside nothing.
TEST_F(LauncherUpdateTest, SwapStoppedAfterAnyStepLeavesARunnableLauncher) {
  for (const auto step : {LauncherSwapStep::OldKept, LauncherSwapStep::NewInPlace, LauncherSwapStep::Flushed}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::copy_file(launcher_binary(), launcher(), fs::copy_options::overwrite_existing);
    const fs::path replacement = new_launcher_file(launcher());
    fs::copy_file(kNextLauncher, replacement, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(swap_launcher_file_stopping_after(launcher(), replacement, step));
    const std::string expected = read_file(step == LauncherSwapStep::OldKept ? launcher_binary() : kNextLauncher);
    EXPECT_EQ(read_file(launcher()), expected);
    const auto answer = run_child({launcher().string(), "--version"}, {});
    EXPECT_EQ(answer.exit_status, 0);
    tidy_launcher_folder(launcher());
    EXPECT_EQ(read_file(launcher()), expected);
    EXPECT_FALSE(fs::exists(old_launcher_file(launcher())));
    EXPECT_FALSE(fs::exists(new_launcher_file(launcher())));
  }
}

}  // namespace
}  // namespace quillmoor::test

#endif  // _WIN32
