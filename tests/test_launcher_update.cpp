// The launcher's own update against a loopback server: the real launchers of
// two release versions, published with the studio's script, signed or not.
// The whole run through the window is in test_launcher_e2e.cpp.
#ifndef _WIN32  // whole file: POSIX processes and the minisign tool

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_contents.h"
#include "paths.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "test_server.h"
#include "update/launcher_update.h"

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnVersion = "0.1.0";
const std::string kNextVersion = QUILLMOOR_NEXT_LAUNCHER_VERSION;
const fs::path kNextLauncher = QUILLMOOR_NEXT_LAUNCHER_BINARY;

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

  // One run of the launcher's update against the site; keys as configured.
  void update(const std::vector<std::string>& keys = {}) {
    UpdateOptions options;
    options.signing_keys = keys;
    options.launcher_update = LauncherUpdate{launcher(), kOwnVersion};
    Signal stop = make_signal();
    auto version_document = url::Url::parse(server_.url("/files/WindowsPlayer_version.config.json"));
    ASSERT_TRUE(version_document);
    update_launcher(*options.launcher_update, *version_document, stop.sender, options);
  }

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
  update();
  EXPECT_EQ(read_file(launcher()), read_file(kNextLauncher));
  EXPECT_EQ(read_file(old_launcher_file(launcher())), read_file(launcher_binary()));
  EXPECT_FALSE(fs::exists(new_launcher_file(launcher())));
  EXPECT_NE(fs::status(launcher()).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(LauncherUpdateTest, NoLauncherOnTheSiteChangesNothing) {
  update();
  EXPECT_TRUE(requested("/files/launcher/Linux/version.txt"));
  expect_launcher_kept();
}

TEST_F(LauncherUpdateTest, ItsOwnVersionPublishedFetchesNothingMore) {
  publish(kNextLauncher, kOwnVersion);
  update();
  EXPECT_FALSE(requested(published_launcher_path(kOwnVersion)));
  expect_launcher_kept();
}

struct RefusedCase {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> program;  // what the studio publishes
  std::string version;
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class RefusedLauncher : public LauncherUpdateTest, public ::testing::WithParamInterface<RefusedCase> {};

// Downloaded and then refused, because it does not run as that launcher: the old one stays.
TEST_P(RefusedLauncher, KeepsTheRunningLauncher) {
  publish(GetParam().program(scratch_.path()), GetParam().version);
  update();
  EXPECT_TRUE(requested(published_launcher_path(GetParam().version)));
  expect_launcher_kept();
}

INSTANTIATE_TEST_SUITE_P(
    LauncherUpdate, RefusedLauncher,
    ::testing::Values(RefusedCase{"NotALauncher", [](const fs::path&) { return binary_dir() / "bin" / "sample_game"; },
                                  "0.2.0"},
                      RefusedCase{"AnotherVersion", [](const fs::path&) { return kNextLauncher; }, "0.3.0"},
                      RefusedCase{"FailsToStart",
                                  [](const fs::path& scratch) {
                                    // An ELF header and nothing the system can run.
                                    const fs::path file = scratch / "broken" / "quillmoor-launcher";
                                    write_file(file, std::string("\x7f"
                                                                 "ELF",
                                                                 4) +
                                                         std::string(60, '\0'));
                                    return file;
                                  },
                                  "0.2.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherUpdateTest, SignedLauncherIsTakenWithTheStudiosKey) {
  make_key();
  publish(kNextLauncher, kNextVersion, true);
  update({public_key(key())});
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
  update({public_key(key())});
  expect_launcher_kept();
}

TEST_F(LauncherUpdateTest, UnsignedLauncherIsRefusedWhenTheStudiosKeysAreCompiledIn) {
  make_key();
  publish(kNextLauncher, kNextVersion);
  update({public_key(key())});
  EXPECT_FALSE(requested(published_launcher_path(kNextVersion)));
  expect_launcher_kept();
}

TEST_F(LauncherUpdateTest, UnwritableFolderIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  publish(kNextLauncher, kNextVersion);
  fs::permissions(launcher().parent_path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  update();
  fs::permissions(launcher().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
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
