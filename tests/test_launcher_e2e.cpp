// Drives the real launcher under Xvfb; the Windows build has its own whole-update run under Wine.
#ifndef _WIN32  // whole file

// The real launcher executable on a private X display against a loopback
// update server: the player's whole road, failures that stay on screen, and
// the close button during a stalled transfer and during a flood of progress.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "e2e_launcher.h"
#include "file_contents.h"
#include "loopback_port.h"
#include "paths.h"
#include "platform/posix/unique_fd.h"
#include "quillmoor/install_recovery.h"
#include "test_server.h"
#include "update/install/owned_paths.h"
#include "update/launcher_update.h"
#include "xvfb.h"

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The window's X class; its title follows the update's state.
constexpr const char* kWindowClass = "quillmoor-launcher";
constexpr const char* kVersion = "1.0.0";
constexpr const char* kVersionPath = "/files/WindowsPlayer_version.config.json";
constexpr const char* kArchivePath = "/files/builds/StandaloneWindows/1.0.0/Quillmoor.zip";
constexpr const char* kArchivePathFormat = "/files/builds/StandaloneWindows/%VERSION%/Quillmoor.zip";

// Where the window draws, in window points (one pixel per point here).
constexpr int kCloseButtonX = 877;
constexpr int kCloseButtonY = 24;
constexpr int kBarLeft = 24;
constexpr int kBarRight = 885;
constexpr int kBarMiddleY = 431;
constexpr int kStatusTop = 406;
constexpr int kStatusBottom = 424;
constexpr Rgba kFillColour{243, 116, 41, 255};
constexpr Rgba kTrackColour{10, 10, 10, 255};
constexpr Rgba kFailureRed{255, 0, 0, 255};
constexpr Rgba kTextWhite{255, 255, 255, 255};

constexpr auto kRunLimit = 60s;
constexpr auto kWindowCloseLimit = 1s;
constexpr auto kPoll = 20ms;

// Polls `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// A port on 127.0.0.1 that nobody listens on (it was free a moment ago).
int unused_port() {
  return harness::free_loopback_port().value_or(9);  // discard: nothing answers there either
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The texts in the order the log wrote them; each text must follow the previous one.
::testing::AssertionResult appear_in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t from = 0;
  for (const auto& text : texts) {
    const auto at = log.find(text, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << text << "\" missing after offset " << from << " in:\n" << log;
    }
    from = at + text.size();
  }
  return ::testing::AssertionSuccess();
}

// The time stamp of the first log line that holds `text`.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& log, const std::string& text) {
  for (const auto& line : lines_of(log)) {
    if (line.find(text) == std::string::npos || !line.starts_with("[")) continue;
    std::tm parts{};
    int milliseconds = 0;
    std::istringstream stamp(line.substr(1, 23));  // 2026-01-31T12:00:00.123
    stamp >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    stamp.ignore(1) >> milliseconds;
    if (stamp.fail()) return std::nullopt;
    return std::chrono::system_clock::from_time_t(::timegm(&parts)) + std::chrono::milliseconds(milliseconds);
  }
  return std::nullopt;
}

// The window's "core event: ..." log lines, each from "core event: " on.
std::vector<std::string> core_events(const std::string& log) { return log_lines_after(log, "core event: "); }

// Regular files named like the download's anonymous archive file.
std::vector<fs::path> archive_files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
  }
  return found;
}

int count_pixels(const Screenshot& shot, const WindowGeometry& window, int x0, int y0, int x1, int y1,
                 const std::function<bool(const Rgba&)>& matches) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (matches(shot.pixel(window.x + x, window.y + y))) ++count;
    }
  }
  return count;
}

// Pixels of the status line's first 300 points in (or close to) `colour`; the
// glyphs are anti-aliased, so only their cores reach the colour itself.
int status_pixels_near(const Screenshot& shot, const WindowGeometry& window, const Rgba& colour) {
  return count_pixels(shot, window, kBarLeft, kStatusTop, kBarLeft + 300, kStatusBottom,
                      [&](const Rgba& pixel) { return near(pixel, colour, 60); });
}
// A status text shows many such pixels; the artwork alone shows none.
constexpr int kTextPixels = 40;

// Width of the progress fill from the bar's left edge, in whole pixels.
int fill_width(const Screenshot& shot, const WindowGeometry& window) {
  int x = kBarLeft;
  while (x < kBarRight && near(shot.pixel(window.x + x, window.y + kBarMiddleY), kFillColour, 12)) ++x;
  return x - kBarLeft;
}

// --- what the crash-safety runs compare ---

using TreeContents = std::map<std::string, std::size_t>;

// Every regular file below `root` by relative path, with a hash of its bytes,
// but for the version record and the file the game writes there itself.
TreeContents tree_contents(const fs::path& root, const std::string& skip = "") {
  TreeContents files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    // The launcher's own records beside the build's files: the version and the install manifest.
    if (relative == skip || relative == "version.txt" || relative == ".quillmoor-install-manifest.json") continue;
    files[relative] = std::hash<std::string>{}(read_file(entry.path()));
  }
  return files;
}

// A copy of a build that its install manifest still describes: the files keep
// their modification times, which the start's quick check compares.
void copy_build_keeping_times(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from))
    if (entry.is_regular_file())
      fs::last_write_time(to / fs::relative(entry.path(), from), fs::last_write_time(entry.path()));
}

std::vector<std::string> temporary_folders_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_directory() && entry.path().filename().string().starts_with(".tmp"))
      found.push_back(entry.path().filename().string());
  return found;
}

// A file the player (or the game) wrote into the installed build.
struct PlayersFile {
  std::string path;
  std::string content;
  bool kept = false;  // by the new build's keep patterns
};

// The two builds of a crash-safety run, as folders the studio publishes.
struct TrialBuilds {
  fs::path old_build;
  fs::path new_build;
  TreeContents old_tree;
  TreeContents new_tree;
  // The builds' --keep patterns, and the player's files in the installed old build.
  std::vector<std::string> keep;
  std::vector<PlayersFile> players;
  // The old build as the launcher installs it, with its keep file.
  TreeContents old_published;
  // What the build folder holds of each build with the player's files: the
  // old build beside them all, the new one with those it keeps in place of its own.
  TreeContents old_installed;
  TreeContents new_installed;
};

// Which build each kill left in place.
struct KillOutcomes {
  int old_kept = 0;
  int new_installed = 0;
};

class LauncherEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Xvfb::start();
    if (started) {
      display_ = std::move(*started);
    } else {
      display_error_ = started.error();
    }
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(display_) << "no X display: " << display_error_;
    fs::create_directories(data_home());
    fs::create_directories(temp_folder());
    fs::create_directories(site());
  }

  fs::path data_home() const { return scratch_.path() / "data"; }
  fs::path temp_folder() const { return scratch_.path() / "tmp"; }
  fs::path site() const { return scratch_.path() / "site"; }
  fs::path game_build() const { return scratch_.path() / "game-build"; }
  fs::path install_folder() const { return data_home() / "tarnwick" / "QLR" / "data"; }
  fs::path marker_file() const { return install_folder() / "started.txt"; }

  // The sample game as "Quillmoor.exe" with a few data files beside it.
  void make_game_build() {
    fs::create_directories(game_build());
    fs::copy_file(binary_dir() / "bin" / "sample_game", game_build() / "Quillmoor.exe",
                  fs::copy_options::overwrite_existing);
    write_file(game_build() / "Quillmoor_Data" / "level0.txt", "the moor at dawn\n");
    write_file(game_build() / "Quillmoor_Data" / "StreamingAssets" / "quill.bundle", std::string(100000, 'q'));
    write_file(game_build() / kCyrillicFile, "тема\n");
  }

  // A name outside ASCII must reach the player's disk as the studio wrote it.
  static inline const fs::path kCyrillicFile = fs::path("Quillmoor_Data") / "Музыка" / "тема.txt";

  // Publishes the game build with the studio's own script, as kVersion.
  void publish() {
    const char* path = std::getenv("PATH");
    const auto result = run_child({"/bin/bash", (source_dir() / "scripts" / "publish-build").string(),
                                   game_build().string(), kVersion, site().string()},
                                  {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")});
    ASSERT_EQ(result.exit_status, 0) << result.output;
  }

  std::optional<LauncherProcess> start_launcher(const std::string& version_url, const std::string& archive_format,
                                                std::vector<std::string> extra_arguments = {}) {
    ++runs_;
    LauncherOptions options;
    options.executable = launcher_executable_;
    options.arguments = {"--current-version-url", version_url, "--download-version-location-format", archive_format};
    options.arguments.insert(options.arguments.end(), extra_arguments.begin(), extra_arguments.end());
    options.environment = {
        {"DISPLAY", display_->display()}, {"XDG_DATA_HOME", data_home().string()}, {"TMPDIR", temp_folder().string()}};
    options.environment.insert(extra_environment_.begin(), extra_environment_.end());
    options.unset = {"QUILLMOOR_LOG"};
    options.output_file = scratch_.path() / ("stdout-" + std::to_string(runs_) + ".txt");
    options.log_file = scratch_.path() / ("stderr-" + std::to_string(runs_) + ".txt");
    return LauncherProcess::start(options);
  }

  std::optional<LauncherProcess> start_launcher(const TestServer& server, std::vector<std::string> extra = {}) {
    return start_launcher(server.url(kVersionPath), server.url(kArchivePathFormat), std::move(extra));
  }

  struct ShownWindow {
    std::string id;
    WindowGeometry geometry;
  };

  // The window once it is on the screen where the window manager put it. It
  // exists before it is shown, and a loaded machine can leave it unmapped, or
  // not yet moved to its place, for a while: a click at a place read too early
  // would miss the close button.
  std::optional<ShownWindow> wait_for_window() const {
    const auto id = display_->find_window_of_class(kWindowClass, 10s);
    if (!id) return std::nullopt;
    std::optional<WindowGeometry> geometry;
    const auto settled = [&] {
      if (!display_->window_is_viewable(*id)) return false;
      const auto before = display_->window_geometry(*id);
      std::this_thread::sleep_for(kPoll);
      geometry = display_->window_geometry(*id);
      return before && geometry && before->x == geometry->x && before->y == geometry->y &&
             before->width == geometry->width && before->height == geometry->height;
    };
    if (!eventually(settled, 10s)) return std::nullopt;
    return ShownWindow{*id, *geometry};
  }

  // Takes screenshots until one satisfies `accept`; the last one taken otherwise.
  std::optional<Screenshot> screenshot_until(const std::function<bool(const Screenshot&)>& accept,
                                             std::chrono::milliseconds limit) const {
    std::optional<Screenshot> shot;
    eventually([&] { return (shot = display_->screenshot()) && accept(*shot); }, limit);
    return shot;
  }

  void click_close_button(const ShownWindow& window) const {
    display_->move_pointer(window.geometry.x + kCloseButtonX, window.geometry.y + kCloseButtonY);
    display_->click();
  }

  // Whether the window disappears (or its process ends) within `limit`.
  // Off the screen: the process may still be finishing work the player does
  // not wait for (removing the run's temporary folder), which wait_for_exit bounds.
  // A look begun within the limit counts: on a loaded machine the program that
  // looks (xwininfo) can take longer to start than the window takes to go.
  bool window_goes_away(const ShownWindow& window, LauncherProcess& launcher, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto looked_at = Clock::now();
      if (!launcher.running() || !display_->window_is_viewable(window.id)) return true;
      if (looked_at >= deadline) return false;
      std::this_thread::sleep_for(kPoll);
    }
  }

  // The launcher's message box. SDL titles it in a text type xdotool does not
  // read, so it is found in xwininfo's list.
  std::optional<std::string> message_box() const {
    std::optional<std::string> id;
    eventually(
        [&] {
          const auto tree = display_->run({"xwininfo", "-root", "-tree"});
          const auto at = tree ? tree->find(" \"Quill Moor\": ") : std::string::npos;
          if (at == std::string::npos) return false;
          const auto start = tree->rfind("0x", at);
          id = tree->substr(start, at - start);
          return true;
        },
        10s);
    return id;
  }

  std::vector<std::string> marker_lines() const { return lines_of(read_file(marker_file())); }

  // Waits for the game's `count`-th start and checks how it was started.
  void expect_game_started(std::size_t count) const {
    ASSERT_TRUE(eventually([&] { return marker_lines().size() >= count; }, 10s))
        << "the game was started " << marker_lines().size() << " times, expected " << count;
    const auto lines = marker_lines();
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(lines.back(), "cwd=" + fs::canonical(install_folder()).string() + "\targuments=0\tQUILLMOOR_LOG=info");
  }

  void expect_installed_build() const {
    EXPECT_EQ(read_file(install_folder() / "version.txt"), kVersion);
    EXPECT_EQ(read_file(install_folder() / "Quillmoor.exe"), read_file(game_build() / "Quillmoor.exe"));
    EXPECT_EQ(read_file(install_folder() / "Quillmoor_Data" / "level0.txt"), "the moor at dawn\n");
    EXPECT_EQ(read_file(install_folder() / "Quillmoor_Data" / "StreamingAssets" / "quill.bundle"),
              std::string(100000, 'q'));
    EXPECT_EQ(read_file(install_folder() / kCyrillicFile), "тема\n");
    const auto permissions = fs::status(install_folder() / "Quillmoor.exe").permissions();
    EXPECT_NE(permissions & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(archive_files_in(temp_folder()).empty());
  }

  // --- crash-safety runs ---

  static constexpr const char* kOldVersion = "1.0";
  static constexpr const char* kNewVersion = "2.0";
  // The file the game writes beside itself when it starts.
  static constexpr const char* kMarker = "started.txt";
  // Logged at the end of the fetch, before the assembly and the install.
  static constexpr const char* kFetchDone = "complete download archive to: ";
  // Logged once the new build is in place under its record, before the game's launch.
  static constexpr const char* kUpdateDone = "core event: Complete";

  // The sample game, a level file that differs between the builds, a large
  // file and a few small ones of noise.
  void write_trial_build(const fs::path& folder, unsigned seed, std::size_t big_size) {
    fs::create_directories(folder);
    fs::copy_file(binary_dir() / "bin" / "sample_game", folder / "Quillmoor.exe");
    write_file(folder / "Quillmoor_Data" / "level0.txt", "level of build " + std::to_string(seed) + "\n");
    write_file(folder / "settings.ini", "defaults of build " + std::to_string(seed) + "\n");
    write_file(folder / "Quillmoor_Data" / "big.bin", noise(big_size, seed));
    for (int i = 0; i < 20; ++i)
      write_file(folder / "Quillmoor_Data" / "parts" / ("part" + std::to_string(i)), noise(20000 + seed, seed + i));
  }

  // Saves (one large enough to take a while to copy) and settings that both
  // builds keep, one of them in place of a file of the build's own, and a log that they do not.
  TrialBuilds trial_builds() const {
    const fs::path old_build = scratch_.path() / "old-build";
    const fs::path new_build = scratch_.path() / "new-build";
    TrialBuilds builds{old_build, new_build, tree_contents(old_build), tree_contents(new_build)};
    builds.keep = {"saves/", "*.ini"};
    builds.players = {{"saves/slot1.sav", noise(1 << 20, 7), true},
                      {"saves/deep/slot2.sav", "slot two\n", true},
                      {"settings.ini", "the player's settings\n", true},
                      {"crash.log", "the game crashed once\n", false}};
    std::string keep_file;
    for (const auto& pattern : builds.keep) keep_file += pattern + "\n";
    builds.old_published = builds.old_tree;
    builds.old_published[".quillmoor-keep"] = std::hash<std::string>{}(keep_file);
    builds.old_installed = builds.old_published;
    builds.new_installed = builds.new_tree;
    builds.new_installed[".quillmoor-keep"] = std::hash<std::string>{}(keep_file);
    for (const auto& file : builds.players) {
      builds.old_installed[file.path] = std::hash<std::string>{}(file.content);
      if (file.kept) builds.new_installed[file.path] = std::hash<std::string>{}(file.content);
    }
    return builds;
  }

  // Publishes `build` with the studio's own script.
  void publish_as(const fs::path& build, const char* version, const std::vector<std::string>& keep = {}) {
    std::vector<std::string> command = {"/bin/bash", (source_dir() / "scripts" / "publish-build").string()};
    for (const auto& pattern : keep) command.insert(command.end(), {"--keep", pattern});
    command.insert(command.end(), {build.string(), version, site().string()});
    const auto result = run_child(command, {std::string("PATH=") + std::getenv("PATH")});
    ASSERT_EQ(result.exit_status, 0) << result.output;
  }

  // The run's log.
  std::string run_to_the_end(const TestServer& server) {
    auto launcher = start_launcher(server);
    EXPECT_TRUE(launcher);
    if (!launcher) return {};
    EXPECT_EQ(launcher->wait_for_exit(kRunLimit), 0) << launcher->log();
    return launcher->log();
  }

  // How long an update takes from the launcher's start, from the end of its
  // fetch to the game's launch, and from the update's end to the launcher's exit.
  struct UpdateTimes {
    std::chrono::milliseconds whole{0};
    std::chrono::milliseconds after_fetch{0};
    std::chrono::milliseconds after_update{0};
  };

  // Installs the old build, then publishes the new one and measures the update
  // to it, over which the kills are spread. The build folder is left on the
  // new build; `installed_old` holds the old one as the launcher installed it.
  UpdateTimes install_old_then_time_the_update(const TestServer& server, const TrialBuilds& builds,
                                               const fs::path& installed_old) {
    publish_as(builds.old_build, kOldVersion, builds.keep);
    run_to_the_end(server);
    EXPECT_EQ(tree_contents(install_folder(), kMarker), builds.old_published);
    for (const auto& file : builds.players) write_file(install_folder() / file.path, file.content);
    copy_build_keeping_times(install_folder(), installed_old);
    fs::remove(installed_old / kMarker);
    publish_as(builds.new_build, kNewVersion, builds.keep);

    const auto started = Clock::now();
    const std::string log = run_to_the_end(server);
    const auto ended = std::chrono::system_clock::now();  // the clock of the log's time stamps
    UpdateTimes times;
    times.whole = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(tree_contents(install_folder(), kMarker), builds.new_installed);
    const auto fetched = logged_at(log, kFetchDone);
    const auto updated = logged_at(log, kUpdateDone);
    const auto launched = logged_at(log, "launch [");
    EXPECT_TRUE(fetched && updated && launched) << log;
    if (fetched && launched)
      times.after_fetch = std::chrono::duration_cast<std::chrono::milliseconds>(*launched - *fetched);
    if (updated)
      times.after_update = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(ended - *updated, std::chrono::system_clock::duration::zero()));
    return times;
  }

  void put_back(const fs::path& installed) {
    fs::remove_all(install_folder());
    copy_build_keeping_times(installed, install_folder());
  }

  // A moment of an update: `delay` after the launcher's start, or after it
  // logged `after_log` when that is set.
  struct KillMoment {
    std::chrono::milliseconds delay{0};
    const char* after_log = nullptr;
  };

  // Starts an update and kills the launcher (SIGKILL) at `moment`; what it logged until then.
  std::string kill_at(const TestServer& server, const KillMoment& moment) {
    auto launcher = start_launcher(server);
    EXPECT_TRUE(launcher);
    if (!launcher) return {};
    // A run that ends or fails before it logs the line is killed all the same.
    if (moment.after_log != nullptr) launcher->wait_for_log(moment.after_log, kRunLimit);
    std::this_thread::sleep_for(moment.delay);
    ::kill(launcher->pid(), SIGKILL);
    EXPECT_TRUE(launcher->wait_for_exit(10s).has_value());
    return launcher->log();
  }

  // Where a kill landed, from what the killed run logged and left beside the build.
  std::string phase_of_kill(const std::string& log) const {
    const auto logged = [&](const char* text) { return log.find(text) != std::string::npos; };
    if (fs::exists(install::staging_folder_for(install_folder())) ||
        fs::exists(install::previous_build_folder_for(install_folder())))
      return "install";
    if (logged("launch [")) return "after the update";
    if (logged(kFetchDone))
      return fs::exists(install::range_staging_folder_for(install_folder())) ? "assembly" : "install";
    if (logged("start download archive to: ")) return "fetch";
    return "before the fetch";
  }

  // The build folder holds one of the two builds whole, under that build's
  // own version record; counts which one.
  void expect_whole_build_with_own_record(const TrialBuilds& builds, KillOutcomes& outcomes) {
    const std::string version = read_file(install_folder() / "version.txt");
    const auto tree = tree_contents(install_folder(), kMarker);
    if (version == kOldVersion) {
      ++outcomes.old_kept;
      EXPECT_TRUE(tree == builds.old_installed)
          << "the old build's record over " << describe(tree, builds.old_installed, builds);
    } else {
      ++outcomes.new_installed;
      EXPECT_EQ(version, kNewVersion) << "a record of neither build";
      EXPECT_TRUE(tree == builds.new_installed)
          << "the new build's record over " << describe(tree, builds.new_installed, builds);
    }
  }

  // The update ended on the new build, with nothing of the runs left beside it.
  void expect_new_build_installed(const TrialBuilds& builds) {
    EXPECT_EQ(read_file(install_folder() / "version.txt"), kNewVersion);
    const auto tree = tree_contents(install_folder(), kMarker);
    EXPECT_TRUE(tree == builds.new_installed)
        << "the new build's record over " << describe(tree, builds.new_installed, builds);
    EXPECT_EQ(temporary_folders_in(temp_folder()), std::vector<std::string>{});
  }

  // What `tree` holds, told against the tree its record names.
  static std::string describe(const TreeContents& tree, const TreeContents& named, const TrialBuilds& builds) {
    if (tree == builds.old_installed) return "the old build's files";
    if (tree == builds.new_installed) return "the new build's files";
    std::string differing;
    for (const auto& [path, hash] : tree)
      if (const auto found = named.find(path); found == named.end() || found->second != hash) differing += " " + path;
    for (const auto& [path, hash] : named)
      if (!tree.contains(path)) differing += " " + path + " (missing)";
    return "a tree of neither build, differing in" + differing;
  }

  // --- the launcher's own update ---

  static inline const std::string kNextLauncherVersion = QUILLMOOR_NEXT_LAUNCHER_VERSION;
  static inline const fs::path kNextLauncher = QUILLMOOR_NEXT_LAUNCHER_BINARY;
  static constexpr const char* kOwnLauncherVersion = "0.1.0";
  static constexpr const char* kNextLauncherPath = "/files/launcher/Linux/0.1.0-next/quillmoor-launcher";

  fs::path own_launcher() const { return scratch_.path() / "launcher" / "quillmoor-launcher"; }

  // The runs start a copy of the launcher in a folder of the test's own, which it may replace.
  void install_own_launcher() {
    fs::create_directories(own_launcher().parent_path());
    // A new file, not one written over: the launcher in place may still be running.
    fs::remove(own_launcher());
    fs::copy_file(launcher_binary(), own_launcher());
    launcher_executable_ = own_launcher();
  }

  void publish_launcher(const fs::path& program, const std::string& version) {
    const auto result = run_child({"/bin/bash", (source_dir() / "scripts" / "publish-launcher").string(),
                                   program.string(), version, site().string()},
                                  {std::string("PATH=") + std::getenv("PATH")});
    ASSERT_EQ(result.exit_status, 0) << result.output;
  }

  // What the launcher in place answers to --version.
  std::string own_launcher_answer() const {
    const auto answer = run_child({own_launcher().string(), "--version"}, {});
    return answer.exit_status == 0 ? answer.output : "exit status " + std::to_string(answer.exit_status);
  }

  static std::size_t requests_for(const TestServer& server, const std::string& path) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const auto& request) { return request.path == path; }));
  }

  static inline std::unique_ptr<Xvfb> display_;
  static inline std::string display_error_;
  ScratchFolder scratch_;
  fs::path launcher_executable_ = launcher_binary();
  int runs_ = 0;
  // Added to every launcher's environment.
  std::map<std::string, std::string> extra_environment_;
};

TEST_F(LauncherEndToEnd, InstallsThenFindsTheBuildCurrentThenReinstallsWhenForced) {
  make_game_build();
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  const std::string version_url = server.url(kVersionPath);
  const std::string archive_url = server.url(kArchivePath);

  {
    SCOPED_TRACE("fresh install");
    auto launcher = start_launcher(server);
    ASSERT_TRUE(launcher);
    ASSERT_EQ(launcher->wait_for_exit(kRunLimit), 0) << launcher->log();
    const auto log = launcher->log();
    EXPECT_EQ(core_events(log),
              (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: UpdateStatus(Download)",
                                        "core event: UpdateStatus(Unpack)", "core event: Complete"}))
        << log;
    EXPECT_TRUE(appear_in_order(
        log, {"loading settings", "start launcher", "temp folder: " + temp_folder().string(),
              "build folder: " + install_folder().string(), "fetch current version " + version_url + ": 1.0.0",
              "existed version: none", "current version: 1.0.0", "start download archive to: " + archive_url,
              "complete download archive to: ",
              "launch [" + install_folder().string() + "] " + (install_folder() / "Quillmoor.exe").string()}));
    expect_installed_build();
    expect_game_started(1);
  }

  {
    SCOPED_TRACE("current build");
    auto launcher = start_launcher(server);
    ASSERT_TRUE(launcher);
    ASSERT_EQ(launcher->wait_for_exit(kRunLimit), 0) << launcher->log();
    const auto log = launcher->log();
    EXPECT_EQ(core_events(log),
              (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: Complete"}))
        << log;
    EXPECT_TRUE(appear_in_order(log, {"existed version: 1.0.0", "current version: 1.0.0", "launch ["}));
    EXPECT_EQ(log.find("start download archive"), std::string::npos) << log;
    expect_installed_build();
    expect_game_started(2);
  }

  {
    SCOPED_TRACE("forced update");
    // What the game wrote beside itself goes with the old build.
    write_file(install_folder() / "saved_by_game.txt", "a save");
    auto launcher = start_launcher(server, {"--force"});
    ASSERT_TRUE(launcher);
    ASSERT_EQ(launcher->wait_for_exit(kRunLimit), 0) << launcher->log();
    const auto log = launcher->log();
    EXPECT_EQ(core_events(log),
              (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: UpdateStatus(Download)",
                                        "core event: UpdateStatus(Unpack)", "core event: Complete"}))
        << log;
    EXPECT_TRUE(appear_in_order(log, {"existed version: 1.0.0", "current version: 1.0.0",
                                      "start download archive to: " + archive_url, "launch ["}));
    EXPECT_FALSE(fs::exists(install_folder() / "saved_by_game.txt"));
    expect_installed_build();
    // The update replaced the folder, and with it the marker of the earlier starts.
    expect_game_started(1);
  }
}

// Graphics with no OpenGL the window can draw with (Mesa made to offer 2.0):
// a message box says why, and the update runs and starts the game all the same.
TEST_F(LauncherEndToEnd, WithoutUsableGraphicsAMessageBoxShowsAndTheUpdateStillRuns) {
  make_game_build();
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  extra_environment_["MESA_GL_VERSION_OVERRIDE"] = "2.0";
  for (const char* run : {"fresh install", "current build"}) {
    SCOPED_TRACE(run);
    auto launcher = start_launcher(server);
    ASSERT_TRUE(launcher);
    const auto box = message_box();
    ASSERT_TRUE(box) << launcher->log();
    // The game starts while the box waits for the player.
    EXPECT_TRUE(launcher->wait_for_log("launch [", kRunLimit)) << launcher->log();
    expect_installed_build();
    expect_game_started(run == std::string("fresh install") ? 1 : 2);
    EXPECT_FALSE(display_->find_window_of_class(kWindowClass, 0ms));
    EXPECT_TRUE(launcher->running());
    display_->run({"xdotool", "windowactivate", "--sync", *box});
    display_->type_keys({"Return"});
    ASSERT_EQ(launcher->wait_for_exit(10s), 0) << launcher->log();
    EXPECT_TRUE(appear_in_order(launcher->log(), {"start launcher",
                                                  "error main] cannot open the window: the graphics driver offers no "
                                                  "OpenGL 2.1 or newer; OpenGL 3.2 core: ",
                                                  "; OpenGL 2.1: the driver made 2.0", "core event: Complete"}));
  }
}

// The log file is what a player sends to support: every run appends to it, and
// it keeps no user, password or query string of an address.
TEST_F(LauncherEndToEnd, LogFileHoldsEachRunWithoutTheSecretsOfItsAddresses) {
  make_game_build();
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  const auto with_secrets = [](std::string address, const std::string& query) {
    address.insert(std::string("http://").size(), "player:hunter2@");
    return address + query;
  };
  const std::string version_url = with_secrets(server.url(kVersionPath), "?token=s3cret");
  const std::string archive_format = with_secrets(server.url(kArchivePathFormat), "?Signature=s3cret");
  const fs::path log_file = data_home() / "tarnwick" / "QLR" / "logs" / "launcher.log";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto launcher = start_launcher(version_url, archive_format);
    ASSERT_TRUE(launcher);
    ASSERT_EQ(launcher->wait_for_exit(kRunLimit), 0) << launcher->log();
    EXPECT_EQ(launcher->log().find("cannot open the log file"), std::string::npos) << launcher->log();
  }
  expect_installed_build();
  ASSERT_TRUE(fs::exists(log_file));
  const std::string log = read_file(log_file);
  EXPECT_TRUE(appear_in_order(
      log, {"loading settings", "start launcher", "fetch current version " + server.url(kVersionPath) + ": 1.0.0",
            "start download archive to: " + server.url(kArchivePath) + " ", "core event: Complete", "loading settings",
            "start launcher", "existed version: 1.0.0", "core event: Complete"}));
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("player"), std::string::npos) << log;
}

TEST_F(LauncherEndToEnd, SlowVersionDocumentIsRequestedWhileTheWindowOpens) {
  make_game_build();
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  server.set_routes(std::string(R"({")") + kVersionPath + R"(": {"head_delay_ms": "1000"}})");
  auto launcher = start_launcher(server);
  ASSERT_TRUE(launcher);
  ASSERT_EQ(launcher->wait_for_exit(kRunLimit), 0) << launcher->log();
  const auto log = launcher->log();

  // The request went out before the first frame started the update...
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, kVersionPath);
  const auto first_frame = logged_at(log, "temp folder: ");
  ASSERT_TRUE(first_frame) << log;
  EXPECT_LT(requests.front().received, *first_frame) << log;
  // ...yet events and log lines come as if the update had fetched it itself.
  EXPECT_EQ(core_events(log),
            (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: UpdateStatus(Download)",
                                      "core event: UpdateStatus(Unpack)", "core event: Complete"}))
      << log;
  EXPECT_TRUE(
      appear_in_order(log, {"loading settings", "start launcher", "temp folder: " + temp_folder().string(),
                            "fetch current version " + server.url(kVersionPath) + ": 1.0.0", "existed version: none",
                            "current version: 1.0.0", "start download archive to: ", "launch ["}));
  expect_installed_build();
  expect_game_started(1);
}

struct UnreachableServerCase {
  const char* name;
  // The version document's address, given the running server.
  std::function<std::string(const TestServer&)> version_url;
};

void PrintTo(const UnreachableServerCase& server, std::ostream* out) { *out << server.name; }

class LauncherFailure : public LauncherEndToEnd, public ::testing::WithParamInterface<UnreachableServerCase> {};

TEST_P(LauncherFailure, ShowsTheFailureInRedUntilTheCloseButtonIsPressed) {
  TestServer server;
  server.set_routes(R"({"/missing": {"status": "404", "body": "not found"}})");
  auto launcher = start_launcher(GetParam().version_url(server), server.url(kArchivePathFormat));
  ASSERT_TRUE(launcher);
  const auto window = wait_for_window();
  ASSERT_TRUE(window) << launcher->log();

  ASSERT_TRUE(launcher->wait_for_log("core event: Failed(HttpFailed(", 20s)) << launcher->log();
  const auto failed = screenshot_until(
      [&](const Screenshot& shot) { return status_pixels_near(shot, window->geometry, kFailureRed) >= kTextPixels; },
      5s);
  ASSERT_TRUE(failed);
  EXPECT_GE(status_pixels_near(*failed, window->geometry, kFailureRed), kTextPixels) << "no red status text";
  // What a screen reader reads.
  EXPECT_EQ(display_->window_title(window->id), "Quill Moor — Failed");

  // The failure stays: the window neither closes nor changes its text by itself.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(launcher->running());
  const auto later = display_->screenshot();
  ASSERT_TRUE(later);
  EXPECT_GE(status_pixels_near(*later, window->geometry, kFailureRed), kTextPixels);

  click_close_button(*window);
  EXPECT_TRUE(window_goes_away(*window, *launcher, kWindowCloseLimit));
  EXPECT_EQ(launcher->wait_for_exit(10s), 0) << launcher->log();
  const auto events = core_events(launcher->log());
  ASSERT_EQ(events.size(), 2u) << launcher->log();
  EXPECT_EQ(events[0], "core event: UpdateStatus(CheckVersion)");
  EXPECT_TRUE(events[1].starts_with("core event: Failed(HttpFailed(")) << events[1];
  EXPECT_FALSE(fs::exists(install_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    UnreachableServers, LauncherFailure,
    ::testing::Values(UnreachableServerCase{"NotFound",
                                            [](const TestServer& server) { return server.url("/missing"); }},
                      UnreachableServerCase{"NobodyListening",
                                            [](const TestServer&) {
                                              return "http://127.0.0.1:" + std::to_string(unused_port()) + "/version";
                                            }}),
    [](const ::testing::TestParamInfo<UnreachableServerCase>& info) { return std::string(info.param.name); });

TEST_F(LauncherEndToEnd, CloseButtonCancelsADownloadHeldAtHalfAndLeavesNoArchive) {
  make_game_build();
  publish();
  const auto archive_size = fs::file_size(site() / "builds" / "StandaloneWindows" / kVersion / "Quillmoor.zip");
  TestServer server(TestServer::Options{site(), std::nullopt});
  // A server without byte ranges: the whole-archive download, held at half its bytes.
  server.set_routes(std::string(R"({")") + kArchivePath + R"(": {"ranges": "ignore", "stall_after": ")" +
                    std::to_string(archive_size / 2) + R"("}})");
  auto launcher = start_launcher(server);
  ASSERT_TRUE(launcher);
  const auto window = wait_for_window();
  ASSERT_TRUE(window) << launcher->log();
  ASSERT_TRUE(launcher->wait_for_log("core event: UpdateStatus(Download)", 20s)) << launcher->log();

  // Half the body: the fill ends at 24 + 861 / 2 = 454.5.
  const auto held =
      screenshot_until([&](const Screenshot& shot) { return fill_width(shot, window->geometry) >= 429; }, 10s);
  ASSERT_TRUE(held);
  EXPECT_NEAR(fill_width(*held, window->geometry), 430, 1);
  EXPECT_TRUE(near(held->pixel(window->geometry.x + 457, window->geometry.y + kBarMiddleY), kTrackColour, 12))
      << held->pixel(window->geometry.x + 457, window->geometry.y + kBarMiddleY);
  // The last status the log shows is Download, so the white text is "Downloading".
  EXPECT_GE(status_pixels_near(*held, window->geometry, kTextWhite), kTextPixels) << "no white status text";
  EXPECT_EQ(status_pixels_near(*held, window->geometry, kFailureRed), 0);
  const auto title = display_->window_title(window->id).value_or("");
  EXPECT_TRUE(title == "Quill Moor — Downloading 49 %" || title == "Quill Moor — Downloading 50 %") << title;
  ASSERT_TRUE(launcher->running());

  click_close_button(*window);
  const auto clicked = Clock::now();
  EXPECT_TRUE(window_goes_away(*window, *launcher, kWindowCloseLimit))
      << "still open " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()
      << " ms after the click";
  EXPECT_EQ(launcher->wait_for_exit(10s), 0) << launcher->log();
  const auto events = core_events(launcher->log());
  EXPECT_EQ(events, (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)",
                                              "core event: UpdateStatus(Download)", "core event: Cancelled"}))
      << launcher->log();
  EXPECT_TRUE(archive_files_in(temp_folder()).empty());
  EXPECT_FALSE(fs::exists(install_folder() / "version.txt"));
}

TEST_F(LauncherEndToEnd, CloseButtonEndsAStalledVersionCheckAndTheGameDoesNotStart) {
  make_game_build();
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  server.set_routes(std::string(R"({")") + kVersionPath + R"(": {"stall_before_headers": "1"}})");
  auto launcher = start_launcher(server);
  ASSERT_TRUE(launcher);
  const auto window = wait_for_window();
  ASSERT_TRUE(window) << launcher->log();
  ASSERT_TRUE(eventually(
      [&] {
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const RecordedRequest& request) { return request.path == kVersionPath; });
      },
      20s))
      << launcher->log();

  click_close_button(*window);
  const auto clicked = Clock::now();
  EXPECT_TRUE(window_goes_away(*window, *launcher, kWindowCloseLimit))
      << "still open " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()
      << " ms after the click";
  EXPECT_EQ(launcher->wait_for_exit(10s), 0) << launcher->log();
  EXPECT_EQ(core_events(launcher->log()),
            (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: Cancelled"}))
      << launcher->log();
  EXPECT_EQ(launcher->log().find("launch ["), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker_file()));
  EXPECT_FALSE(fs::exists(install_folder()));
}

// Alt+F4 (the window manager's close) and Escape act as the close button: the
// update is cancelled, and the window stays until its final event.
TEST_F(LauncherEndToEnd, AltF4AndEscapeCancelAStalledVersionCheckAsTheCloseButtonDoes) {
  make_game_build();
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  server.set_routes(std::string(R"({")") + kVersionPath + R"(": {"stall_before_headers": "1"}})");
  for (const char* key : {"alt+F4", "Escape"}) {
    SCOPED_TRACE(key);
    const auto requests_before = server.requests().size();
    auto launcher = start_launcher(server);
    ASSERT_TRUE(launcher);
    const auto window = wait_for_window();
    ASSERT_TRUE(window) << launcher->log();
    ASSERT_TRUE(eventually([&] { return server.requests().size() > requests_before; }, 20s)) << launcher->log();

    display_->run({"xdotool", "windowactivate", "--sync", window->id});
    display_->type_keys({key});
    EXPECT_TRUE(window_goes_away(*window, *launcher, 5s));
    EXPECT_EQ(launcher->wait_for_exit(10s), 0) << launcher->log();
    EXPECT_EQ(core_events(launcher->log()),
              (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: Cancelled"}))
        << launcher->log();
    EXPECT_EQ(launcher->log().find("launch ["), std::string::npos);
    EXPECT_FALSE(fs::exists(install_folder()));
  }
}

TEST_F(LauncherEndToEnd, WindowKeepsRepaintingAndAnswersTheCloseButtonDuringAFloodOfProgress) {
  // Tens of thousands of tiny files: two progress events each (the data, then
  // the end of the entry), far more than a frame can show. Enough of them that
  // the unpack outlasts a few screenshots and a click on this two-core machine.
  fs::create_directories(game_build());
  fs::copy_file(binary_dir() / "bin" / "sample_game", game_build() / "Quillmoor.exe");
  for (int folder = 0; folder < 60; ++folder) {
    const auto path = game_build() / "Quillmoor_Data" / ("part" + std::to_string(folder));
    fs::create_directories(path);
    for (int file = 0; file < 1000; ++file) std::ofstream(path / ("asset" + std::to_string(file))) << file;
  }
  publish();
  TestServer server(TestServer::Options{site(), std::nullopt});
  // The whole-archive path, whose unpack sends progress per read of every entry
  // (the range path inflates these entries while it fetches them).
  server.set_routes(std::string(R"({")") + kArchivePath + R"(": {"ranges": "ignore"}})");
  auto launcher = start_launcher(server);
  ASSERT_TRUE(launcher);
  const auto window = wait_for_window();
  ASSERT_TRUE(window) << launcher->log();
  ASSERT_TRUE(launcher->wait_for_log("core event: UpdateStatus(Unpack)", 30s)) << launcher->log();

  // The unpack starts the bar again from empty; a bar part-way along was painted
  // in the middle of the flood.
  const auto painted = screenshot_until(
      [&](const Screenshot& shot) {
        const int width = fill_width(shot, window->geometry);
        return width > 0 && width < kBarRight - kBarLeft;
      },
      10s);
  ASSERT_TRUE(painted);
  const int width = fill_width(*painted, window->geometry);
  EXPECT_GT(width, 0) << "the bar did not move during the unpack";
  EXPECT_LT(width, kBarRight - kBarLeft) << "the unpack was over before the window showed it";
  EXPECT_GE(status_pixels_near(*painted, window->geometry, kTextWhite), kTextPixels);

  click_close_button(*window);
  const auto clicked = Clock::now();
  EXPECT_TRUE(window_goes_away(*window, *launcher, kWindowCloseLimit))
      << "still open " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()
      << " ms after the click";
  EXPECT_EQ(launcher->wait_for_exit(10s), 0) << launcher->log();
  const auto events = core_events(launcher->log());
  EXPECT_EQ(events,
            (std::vector<std::string>{"core event: UpdateStatus(CheckVersion)", "core event: UpdateStatus(Download)",
                                      "core event: UpdateStatus(Unpack)", "core event: Cancelled"}))
      << launcher->log();
  EXPECT_FALSE(fs::exists(install_folder() / "version.txt"));
}

// --- crash-safety runs: SIGKILL at random points of an update ---

// The launcher is killed (SIGKILL) at 20 random moments of an update from one
// build to the next, with a fixed seed so that a failure can be replayed.
// After each kill, once the repair every start makes has run, a whole build is
// in place with its own version record, old or new, and with the player's
// saves and settings that the new build keeps; the next run ends on the new
// build and leaves no temporary folder. The moments are drawn from the
// launcher's start, from the fetch's end and from the update's end in turn,
// each over that span of an update timed beforehand: on a machine slower than
// then, the kills still reach the unpack, the install and the time after it.
TEST_F(LauncherEndToEnd, KilledAtAnyMomentOfAnUpdateLeavesAWholeBuildAndTheNextRunFinishesIt) {
  constexpr int kKills = 20;
  constexpr unsigned kSeed = 20261216;
  const TrialBuilds paths = trial_builds();
  write_trial_build(paths.old_build, 1, 12 << 20);
  write_trial_build(paths.new_build, 2, 12 << 20);
  write_file(paths.new_build / "Quillmoor_Data" / "only-in-new.txt", "new\n");
  const TrialBuilds builds = trial_builds();

  TestServer server(TestServer::Options{site(), std::nullopt});
  // The archive arrives in pieces, so that a kill can land in the download as
  // well; without ranges, so that the update is the whole-archive download.
  server.set_routes(
      R"({"/files/builds/StandaloneWindows/2.0/Quillmoor.zip": {"chunk": "1048576", "delay_ms": "20", "ranges": "ignore"}})");
  // The old build as installed, to go back to before each kill.
  const fs::path installed_old = scratch_.path() / "installed-old";
  const auto times = install_old_then_time_the_update(server, builds, installed_old);
  ASSERT_FALSE(HasFailure());

  // Three in five moments from the start; one each after the fetch's end and after the update's end.
  struct Anchor {
    const char* after_log;
    std::chrono::milliseconds span;
    const char* name;
  };
  const Anchor from_start{nullptr, times.whole, "the start"};
  const std::array<Anchor, 5> anchors = {from_start, from_start,
                                         Anchor{kFetchDone, times.after_fetch, "the fetch's end"}, from_start,
                                         Anchor{kUpdateDone, times.after_update, "the update's end"}};
  std::mt19937 random(kSeed);
  KillOutcomes outcomes;
  for (int kill = 0; kill < kKills; ++kill) {
    put_back(installed_old);
    const Anchor& anchor = anchors[kill % anchors.size()];
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<long>(0, anchor.span.count())(random));
    SCOPED_TRACE("kill " + std::to_string(kill) + " " + std::to_string(delay.count()) + " ms after " + anchor.name);
    kill_at(server, {delay, anchor.after_log});
    if (HasFailure()) break;

    ASSERT_TRUE(recover_interrupted_install(install_folder()));
    expect_whole_build_with_own_record(builds, outcomes);

    run_to_the_end(server);
    expect_new_build_installed(builds);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "kills from seed " << kSeed << ": " << outcomes.old_kept << " kept the old build, "
            << outcomes.new_installed << " found the new one" << std::endl;
  // Both outcomes occurred, so the kills did land inside the update.
  EXPECT_GT(outcomes.old_kept, 0);
  EXPECT_GT(outcomes.new_installed, 0);
}

// The range path's twin of the run above. Kills land in the fetch, the
// assembly of the staging tree `data.range` and the install, also of runs that
// resume the tree a killed run left. The new build ships a version.txt of its
// own, left over from the release before: equal to the installed record, so the
// range path links it from the installed build into the tree it stages, where
// the launcher then writes its record. After each kill a start repairs what the
// kill left, against a version document naming the old build: it finds the old
// build current, or tries to go back from the new one to an archive that is not
// there. Either way it stops short of changing the build (and leaves the
// staging tree of the killed run for the next one), and the build it leaves is
// one of the two, whole, under its own record, with the player's kept files.
TEST_F(LauncherEndToEnd, KilledAtAnyMomentOfARangeUpdateLeavesAWholeBuildUnderItsOwnRecord) {
  constexpr int kKills = 30;
  constexpr unsigned kSeed = 20261217;
  SCOPED_TRACE("kill moments drawn from seed " + std::to_string(kSeed));
  const TrialBuilds paths = trial_builds();
  // Small enough that the copies and flushes of 30 rounds stay cheap; the
  // server's pace, not the size, makes the fetch last.
  write_trial_build(paths.old_build, 1, 4 << 20);
  write_trial_build(paths.new_build, 2, 4 << 20);
  // Unchanged between the builds besides the game itself: linked, not fetched;
  // enough files that the assembly takes a while.
  for (const auto& build : {paths.old_build, paths.new_build}) {
    write_file(build / "Quillmoor_Data" / "shared.bin", noise(1 << 20, 3));
    for (int folder = 0; folder < 20; ++folder)
      for (int file = 0; file < 20; ++file)
        write_file(build / "Quillmoor_Data" / "shared" / std::to_string(folder) / (std::to_string(file) + ".asset"),
                   "asset " + std::to_string(folder) + "/" + std::to_string(file) + "\n");
  }
  // The new build's own version.txt, left over from the release before it.
  write_file(paths.new_build / "version.txt", kOldVersion);
  const TrialBuilds builds = trial_builds();

  TestServer server(TestServer::Options{site(), std::nullopt});
  // The fetched ranges arrive in small pieces, so that the fetch lasts long
  // enough to be killed and resumed, and the assembly and the install share
  // the kills with it.
  server.set_routes(R"({"/files/builds/StandaloneWindows/2.0/Quillmoor.zip": {"chunk": "65536", "delay_ms": "12"}})");
  const fs::path installed_old = scratch_.path() / "installed-old";
  const auto times = install_old_then_time_the_update(server, builds, installed_old);
  ASSERT_FALSE(HasFailure());
  put_back(installed_old);

  // The repairing start's archive address names nothing on the server.
  const std::string missing_archive = server.url("/files/missing/%VERSION%/Quillmoor.zip");
  const fs::path range_staging = install::range_staging_folder_for(install_folder());
  // Most moments fall anywhere in the update; one in three after the fetch's
  // end, where the assembly and the install take far less time than the fetch.
  std::mt19937 random(kSeed);
  std::bernoulli_distribution after_fetch(1.0 / 3);
  std::uniform_int_distribution<long> from_start(0, times.whole.count());
  std::uniform_int_distribution<long> from_fetch_end(0, times.after_fetch.count());
  KillOutcomes outcomes;
  std::map<std::string, int> kills_by_phase;
  int resumed_runs_killed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const bool resumes = fs::exists(range_staging);
    KillMoment moment;
    if (after_fetch(random))
      moment = {std::chrono::milliseconds(from_fetch_end(random)), kFetchDone};
    else
      moment = {std::chrono::milliseconds(from_start(random))};
    SCOPED_TRACE("kill " + std::to_string(kill) + " " + std::to_string(moment.delay.count()) + " ms after " +
                 (moment.after_log ? "the fetch's end" : "the start") +
                 (resumes ? ", of a run resuming an interrupted one" : ""));
    const std::string log = kill_at(server, moment);
    if (HasFailure()) break;
    ++kills_by_phase[phase_of_kill(log)];
    if (log.find("range update: keeping ") != std::string::npos) ++resumed_runs_killed;

    {
      auto repairing = start_launcher(server.url(std::string("/old-version?body=") + kOldVersion), missing_archive);
      ASSERT_TRUE(repairing);
      const auto failed = [&] {
        const auto events = core_events(repairing->log());
        return !events.empty() && events.back().starts_with("core event: Failed(");
      };
      ASSERT_TRUE(eventually([&] { return !repairing->running() || failed(); }, kRunLimit)) << repairing->log();
      // A build found current was started: its mark in the build folder is not part of the build.
      if (!failed()) {
        EXPECT_EQ(repairing->wait_for_exit(kRunLimit), 0) << repairing->log();
        EXPECT_TRUE(eventually([&] { return fs::exists(marker_file()); }, 10s)) << repairing->log();
      }
    }  // A start that failed is ended here: its update is over, the window only shows the failure.
    expect_whole_build_with_own_record(builds, outcomes);
    if (HasFailure()) break;
    // The next kill falls on an update from the old build; after the old build
    // was kept, it resumes what the killed run left in `data.range`.
    if (read_file(install_folder() / "version.txt") != kOldVersion) put_back(installed_old);
  }
  std::cout << "kills from seed " << kSeed << ": " << outcomes.old_kept << " kept the old build, "
            << outcomes.new_installed << " found the new one; " << resumed_runs_killed
            << " killed a run that resumed another; by phase:";
  for (const auto& [phase, count] : kills_by_phase) std::cout << " " << phase << " " << count << ",";
  std::cout << std::endl;
  // Both outcomes occurred, so the kills did land inside the update.
  EXPECT_GT(outcomes.old_kept, 0);
  EXPECT_GT(outcomes.new_installed, 0);
  EXPECT_GT(resumed_runs_killed, 0);

  run_to_the_end(server);
  expect_new_build_installed(builds);
  for (const auto& sibling : {range_staging, install::staging_folder_for(install_folder()),
                              install::previous_build_folder_for(install_folder())})
    EXPECT_FALSE(fs::exists(sibling)) << sibling;
}

TEST_F(LauncherEndToEnd, UpdatesItselfStartsTheGameAndTheNewLauncherRunsNextTime) {
  make_game_build();
  publish();
  install_own_launcher();
  publish_launcher(kNextLauncher, kNextLauncherVersion);
  TestServer server(TestServer::Options{site(), std::nullopt});

  {
    SCOPED_TRACE("the old launcher finds the new one");
    const std::string log = run_to_the_end(server);
    EXPECT_TRUE(appear_in_order(
        log,
        {"launcher update: downloading " + server.url(kNextLauncherPath),
         std::string("launcher update: ") + kOwnLauncherVersion + " replaced by " + kNextLauncherVersion, "launch ["}))
        << log;
    EXPECT_EQ(log.find("warn"), std::string::npos) << log;
    expect_installed_build();
    expect_game_started(1);
    EXPECT_EQ(read_file(own_launcher()), read_file(kNextLauncher));
    EXPECT_EQ(read_file(old_launcher_file(own_launcher())), read_file(launcher_binary()));
    EXPECT_EQ(requests_for(server, kNextLauncherPath), 1u);
  }
  {
    SCOPED_TRACE("the new launcher runs");
    const std::string log = run_to_the_end(server);
    EXPECT_TRUE(appear_in_order(log, {"removed quillmoor-launcher.old",
                                      "fetch launcher version " + server.url("/files/launcher/Linux/version.txt") +
                                          ": " + kNextLauncherVersion}))
        << log;
    expect_game_started(2);
    EXPECT_FALSE(fs::exists(old_launcher_file(own_launcher())));
    EXPECT_EQ(read_file(own_launcher()), read_file(kNextLauncher));
    EXPECT_EQ(requests_for(server, kNextLauncherPath), 1u);
  }
}

TEST_F(LauncherEndToEnd, KilledAtAnyMomentOfItsOwnUpdateLeavesARunnableLauncher) {
  make_game_build();
  publish();
  publish_launcher(kNextLauncher, kNextLauncherVersion);
  TestServer server(TestServer::Options{site(), std::nullopt});
  const std::string old_answer = std::string("core ") + kOwnLauncherVersion + "\n";
  const std::string new_answer = "core " + kNextLauncherVersion + "\n";
  std::mt19937 random(20270104);
  int replaced = 0;
  for (int kill = 0; kill < 8; ++kill) {
    install_own_launcher();
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random));
    SCOPED_TRACE("killed " + std::to_string(delay.count()) + " ms after the download began");
    kill_at(server, {delay, "launcher update: downloading"});
    const std::string answer = own_launcher_answer();
    EXPECT_TRUE(answer == old_answer || answer == new_answer) << answer;
    if (answer == new_answer) ++replaced;

    // The next start finishes what the killed one began, or has nothing left to do.
    run_to_the_end(server);
    EXPECT_EQ(own_launcher_answer(), new_answer);
    EXPECT_FALSE(fs::exists(new_launcher_file(own_launcher())));
    fs::remove(old_launcher_file(own_launcher()));
  }
  std::cout << "kills that found the new launcher in place: " << replaced << " of 8\n";
}

}  // namespace
}  // namespace quillmoor::test

#endif  // _WIN32
