// Needs the loopback test server (POSIX processes) and redirects the data folder through XDG_DATA_HOME; the Windows
// build covers the pipeline in its whole-update run under Wine.
#ifndef _WIN32  // whole file

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "engine_support.h"
#include "file_contents.h"
#include "loopback_port.h"
#include "net/http.h"
#include "net/player_advice.h"
#include "net/retry.h"
#include "platform/storage.h"
#include "quillmoor/locations.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/version_prefetch.h"
#include "test_server.h"
#include "update/install/install_manifest.h"
#include "update/sources/range/range_plan.h"
#include "view/view_frame.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::build_folder;
using test::EngineFolders;
using test::launch_marker;
using test::LogCapture;
using test::read_file;
using test::TestServer;
using test::version_file;
using test::write_file;

// Runs the whole update in this process against a loopback HTTP server, then compares the events,
// the log lines, the requests the server received and the files on disk. A typical test installs a
// build, makes Settings whose version address tells the server in its query what to answer, and
// collects the events of start_update until they end. The data folder, the launch marker and the
// captured log are shared, so SetUp empties them before each test. The server lives for the whole
// suite and its request list keeps growing, so tests look only at the requests made since their
// fixture was built. The last tests call fetch_current_version and format_download_url directly,
// without a run.
const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

// A game that records its working folder and its argument count, then ends.
void write_game(const fs::path& path) {
  write_file(path, "#!/bin/sh\nprintf '%s|%s' \"$PWD\" \"$#\" > '" + launch_marker().string() + "'\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

// The game with its version record and the install manifest an install leaves.
void install_current_build(std::string_view version) {
  write_game(build_folder() / "Quillmoor.exe");
  write_file(version_file(), version);
  Signal signal = make_signal();
  const auto crc = sources::range::file_crc32(build_folder() / "Quillmoor.exe", signal.sender);
  ASSERT_TRUE(crc);
  ASSERT_FALSE(install::record_install(build_folder(), version, {{"Quillmoor.exe", *crc}}, {}));
}

// Polls for up to 5 s and returns what the game wrote, or an empty string when it never started,
// so a missing launch shows up as a failed comparison and not as a hang.
std::string wait_for_launch() {
  test::wait_until([] { return fs::exists(launch_marker()) && !read_file(launch_marker()).empty(); }, 5s);
  return fs::exists(launch_marker()) ? read_file(launch_marker()) : "";
}

// A build archive with the game at its top level, made with the zip tool.
void make_archive(const fs::path& archive, const fs::path& scratch) {
  // Leftovers in the scratch folder would otherwise be packed too, as zip is told to take all of
  // `data`.
  fs::remove_all(scratch);
  write_game(scratch / "Quillmoor.exe");
  write_file(scratch / "data" / "level1.txt", std::string(20000, 'q'));
  // The `cd` makes the entry names relative, "Quillmoor.exe" and "data/level1.txt", so that they
  // unpack straight into the build folder. Because of it, `archive` has to be an absolute path.
  const std::string command =
      "cd '" + scratch.string() + "' && zip -q -X -r '" + archive.string() + "' Quillmoor.exe data";
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::remove_all(scratch);
}

// Progress runs collapsed, so the order of stages is easy to compare.
std::vector<std::string> outline(const std::vector<UpdateEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    std::string text = debug_text(event);
    // A progress of exactly 0 is kept, as it marks the start of a stage; any other value, infinity
    // included, becomes "UpdateProgress+".
    if (std::holds_alternative<UpdateProgress>(event) && text != "UpdateProgress(0)") text = "UpdateProgress+";
    // Only neighbours are merged: 0, 0.3, 0.9 gives "UpdateProgress(0)", "UpdateProgress+", while
    // progress on the two sides of a status event stays as two entries. The number of progress
    // events depends on timing and chunk sizes, so tests cannot compare it.
    if (text == "UpdateProgress+" && !out.empty() && out.back() == text) continue;
    out.push_back(text);
  }
  return out;
}

const std::vector<std::string> kCurrentRun = {"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Complete"};
const std::vector<std::string> kUpdateRun = {
    "UpdateStatus(CheckVersion)", "UpdateProgress(0)", "UpdateStatus(Download)", "UpdateProgress+",
    "UpdateStatus(Unpack)",       "UpdateProgress(0)", "UpdateProgress+",        "Complete"};

// Whether the server has been asked for `path`, within 10 s.
bool server_saw(const TestServer& server, const std::string& path) {
  return test::wait_until(
      [&] {
        // The list is fetched again at each poll, as the server adds to it from outside this
        // process's control flow. Paths are held without their query, so "/version" matches a
        // request for "/version?body=2.0".
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& request) { return request.path == path; });
      },
      10s);
}

using LogLine = std::tuple<spdlog::level::level_enum, std::string, std::string>;

std::vector<LogLine> log_lines() {
  std::vector<LogLine> lines;
  for (const auto& record : LogCapture::instance().records())
    lines.emplace_back(record.level, record.target, record.text);
  return lines;
}

// The document's GET started ahead of the run, as the launcher starts it while its window opens.
UpdateOptions with_prefetch(Runtime& runtime, const Settings& settings, const NetworkOptions& network = {}) {
  // The run gets the same network options as the prefetch, so both fetch under the same limits.
  // The GET starts during this call, before any start_update, and on `runtime`; the run that takes
  // the answer is then started on that runtime too.
  UpdateOptions options;
  options.network = network;
  options.version_prefetch = VersionPrefetch::start(runtime, settings.current_version_url.href(), network);
  return options;
}

// Gives the error of a run that ended in Failed, and null for an empty list or another ending. The
// pointer leads into `events`, so the caller has to keep that vector alive and unchanged while it
// uses the error; this is why tests store the events in a local first.
const UpdateError* failure_of(const std::vector<UpdateEvent>& events) {
  if (events.empty()) return nullptr;
  const auto* failed = std::get_if<Failed>(&events.back());
  return failed ? &failed->error : nullptr;
}

// Shares one server and one archive across the suite, made once in SetUpTestSuite, and gives each
// test a clean data folder, marker and log. The helpers are static and build a run from its
// Settings; the per-test state is the request count taken at construction.
class Pipeline : public ::testing::Test {
 protected:
  // The order matters: the folder and the archive are there before the server starts on them.
  // Every later test downloads this same 2.0.zip, so EngineFolders::clear() in SetUp has to leave
  // the served folder alone.
  static void SetUpTestSuite() {
    served_ = new fs::path(EngineFolders::root() / "served");
    fs::create_directories(*served_);
    make_archive(*served_ / "2.0.zip", EngineFolders::root() / "archive-scratch");
    server_ = new TestServer(TestServer::Options{*served_, {}});
  }
  // The server goes first, so that nothing is still serving from the folder when it is removed.
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*served_);
    delete served_;
  }

  void SetUp() override {
    EngineFolders::clear();
    // Without this, a marker from the previous test would satisfy wait_for_launch at once.
    fs::remove(launch_marker());
    LogCapture::instance().clear();
  }

  static TestServer& server() { return *server_; }

  // Settings whose version document is the answer `document_query` describes.
  static Settings settings_for(const std::string& document_query,
                               const std::string& pattern = server().url("/files/%VERSION%.zip")) {
    // With the query "body=2.0" the server answers the text "2.0", and the default pattern then
    // leads to "/files/2.0.zip", the archive made in SetUpTestSuite. The default argument is
    // evaluated at each call, when the server is already running.
    Settings settings = default_settings();
    settings.current_version_url = *url::Url::parse(server().url("/version?" + document_query));
    // Stored as plain text and not parsed here, so a malformed pattern shows itself only inside
    // the run.
    settings.download_version_location_format = pattern;
    return settings;
  }

  static std::vector<UpdateEvent> run(const Settings& settings, const UpdateOptions& options = {}) {
    // A runtime of its own for each run, gone when the call returns, so no work of one run reaches
    // into the next.
    Runtime runtime(2);
    return run_on(runtime, settings, options);
  }

  static std::vector<UpdateEvent> run_on(Runtime& runtime, const Settings& settings, const UpdateOptions& options) {
    // Never fired here: the run needs something to watch, and the switch outlives the receiver
    // because it is declared first.
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    // The 20 s bound turns a run that never ends into a failed comparison.
    auto events = test::collect_events(receiver, 20s);
    // The game runs on by itself: let it finish before the next test clears its folder.
    if (!events.empty() && std::holds_alternative<Complete>(events.back())) wait_for_launch();
    return events;
  }

  static std::vector<std::string> requested_paths() {
    std::vector<std::string> paths;
    for (const auto& request : server().requests()) paths.push_back(request.path);
    return paths;
  }

  // Initialised when gtest constructs the test object, which is after SetUpTestSuite has started
  // the server and before the test body runs. With 7 requests from earlier tests and 2 in this
  // one, new_requests() returns the last 2.
  std::size_t requests_before_ = server().requests().size();
  std::vector<std::string> new_requests() const {
    // A copy held in a local, because both iterators below have to come from the same vector.
    auto all = requested_paths();
    return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
  }

 private:
  // Pointers, so that the server starts in SetUpTestSuite and stops in TearDownTestSuite, not
  // during static initialisation and program exit.
  static fs::path* served_;
  static TestServer* server_;
};
fs::path* Pipeline::served_ = nullptr;
TestServer* Pipeline::server_ = nullptr;

TEST_F(Pipeline, CurrentBuildSendsOnlyTheCheckEventsAndStartsTheGame) {
  install_current_build("2.0");
  const auto events = run(settings_for("body=2.0"));
  EXPECT_EQ(test::debug_texts(events), kCurrentRun);
  // The game starts with the build folder as its working folder and with no arguments, hence "|0".
  EXPECT_EQ(wait_for_launch(), build_folder().string() + "|0");
  // An equal version costs one request; the archive is not asked for.
  EXPECT_EQ(new_requests(), std::vector<std::string>{"/version"});
  EXPECT_EQ(read_file(version_file()), "2.0");
}

std::string without_query(const std::string& address) { return address.substr(0, address.find('?')); }

// The log of a run that finds version "2.0" current.
std::vector<LogLine> current_run_log(const Settings& settings) {
  using spdlog::level::info;
  return {
      {info, "core::api",
       "temp folder: " + locations::TEMP_FOLDER()->string() + "\nbuild folder: " + build_folder().string()},
      // The log keeps no query string of an address.
      {info, "core::api", "fetch current version " + without_query(settings.current_version_url.href()) + ": 2.0"},
      {info, "core", "existed version: 2.0"},
      {info, "core", "current version: 2.0"},
      {info, "core", "launch [" + build_folder().string() + "] " + (build_folder() / "Quillmoor.exe").string()},
  };
}

TEST_F(Pipeline, WritesEachLogLineWithItsLevelAndTarget) {
  install_current_build("2.0");
  const Settings settings = settings_for("body=2.0");
  run(settings);
  EXPECT_EQ(log_lines(), current_run_log(settings));
}

TEST_F(Pipeline, UpdatePathSendsEveryStageInOrderAndRecordsTheVersion) {
  install_current_build("1.0");
  // A file that is not in the archive. Its absence after the run shows that an update replaces the
  // build folder and does not unpack over the old one.
  write_file(build_folder() / "saved-by-the-game.txt", "old");
  const auto events = run(settings_for("body=2.0"));
  EXPECT_EQ(outline(events), kUpdateRun);
  EXPECT_EQ(wait_for_launch(), build_folder().string() + "|0");
  EXPECT_EQ(read_file(version_file()), "2.0");
  EXPECT_EQ(read_file(build_folder() / "data" / "level1.txt"), std::string(20000, 'q'));
  EXPECT_FALSE(fs::exists(build_folder() / "saved-by-the-game.txt"));
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"/version", "/files/2.0.zip"}));
  // Looks for temporary files that are already deleted but still held open: the space of a
  // downloaded archive is freed only once its last handle is closed.
  EXPECT_EQ(test::open_deleted_temp_files(), 0);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The player moved the game to another disk and left a link in its place: the
// update stages and swaps where the build really is, the link stays, and no
// old copy or staging folder is left beside either.
TEST_F(Pipeline, ABuildFolderThatIsALinkIsUpdatedWhereItLeads) {
  install_current_build("1.0");
  const fs::path moved = EngineFolders::data_home() / "other disk" / "QLR data";
  fs::create_directories(moved.parent_path());
  fs::rename(build_folder(), moved);
  fs::create_directory_symlink(moved, build_folder());

  const auto events = run(settings_for("body=2.0"));
  EXPECT_EQ(outline(events), kUpdateRun);
  EXPECT_TRUE(fs::is_symlink(build_folder()));
  EXPECT_EQ(read_file(moved / "version.txt"), "2.0");
  EXPECT_EQ(read_file(moved / "data" / "level1.txt"), std::string(20000, 'q'));
  EXPECT_EQ(names_in(moved.parent_path()), std::vector<std::string>{"QLR data"});
  EXPECT_EQ(names_in(build_folder().parent_path()), (std::vector<std::string>{"data", "data.lock"}));
}

TEST_F(Pipeline, ForceUpdatesAnEqualVersion) {
  install_current_build("2.0");
  Settings settings = settings_for("body=2.0");
  // Skips the effect of the comparison, so the same version is downloaded and unpacked again.
  settings.force = true;
  EXPECT_EQ(outline(run(settings)), kUpdateRun);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"/version", "/files/2.0.zip"}));
}

TEST_F(Pipeline, MissingVersionFileCountsAsNone) {
  write_game(build_folder() / "Quillmoor.exe");
  EXPECT_EQ(outline(run(settings_for("body=2.0"))), kUpdateRun);
  // The missing file is reported as the word "none", the same text
  // DocumentSayingNoneMatchesAMissingVersionFile relies on.
  EXPECT_EQ(LogCapture::instance().texts("core")[0], "existed version: none");
  EXPECT_EQ(read_file(version_file()), "2.0");
}

// Since a missing version file counts as the text "none", a document with just that text compares
// equal. The run then takes the short path: it starts the game, downloads nothing and needs no
// version file.
TEST_F(Pipeline, DocumentSayingNoneMatchesAMissingVersionFile) {
  write_game(build_folder() / "Quillmoor.exe");
  EXPECT_EQ(test::debug_texts(run(settings_for("body=none"))), kCurrentRun);
  EXPECT_EQ(new_requests(), std::vector<std::string>{"/version"});
}

TEST_F(Pipeline, BadAddressPatternFailsEvenWhenCurrent) {
  install_current_build("2.0");
  const auto events = run(settings_for("body=2.0", "%VERSION%/build.zip"));
  ASSERT_NE(failure_of(events), nullptr);
  EXPECT_EQ(test::debug_texts(events), (std::vector<std::string>{"UpdateStatus(CheckVersion)", "UpdateProgress(0)",
                                                                 "Failed(UrlParserFailed(RelativeUrlWithoutBase))"}));
  EXPECT_FALSE(fs::exists(launch_marker()));
  const auto errors = LogCapture::instance().records().back();
  EXPECT_EQ(errors.level, spdlog::level::err);
  EXPECT_EQ(errors.target, "core");
  EXPECT_EQ(errors.text, "failed process update parser error");
}

TEST_F(Pipeline, TrailingLineEndIsKeptButLeftOutOfTheAddress) {
  install_current_build("2.0");
  // %0A makes the document "2.0\n", which differs from the recorded "2.0" and so starts a full
  // update. The line end is recorded as well, while the URL parser drops it from the archive's
  // address, leaving "/files/2.0.zip".
  const auto events = run(settings_for("body=2.0%0A"));
  EXPECT_EQ(outline(events), kUpdateRun);
  const auto core = LogCapture::instance().texts("core");
  EXPECT_EQ(core[1], "current version: 2.0\n");
  EXPECT_EQ(read_file(version_file()), "2.0\n");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"/version", "/files/2.0.zip"}));
}

TEST_F(Pipeline, ErrorStatusOfTheDocumentIsAnHttpFailure) {
  install_current_build("2.0");
  // The body would match the installed version, so a run that ignored the status would end in
  // Complete.
  const auto events = run(settings_for("status=404&body=2.0"));
  const UpdateError* error = failure_of(events);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(error->message(), "HTTP status 404 Not Found");
  // The two check events and the failure, nothing else.
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(LogCapture::instance().texts("core"), std::vector<std::string>{"failed process update http error"});
  EXPECT_TRUE(LogCapture::instance().texts("core::api").size() == 1) << "no fetch line for a failed fetch";
}

TEST_F(Pipeline, VersionFileThatIsNotUtf8IsAnIoError) {
  // The byte 0xFF cannot occur in valid UTF-8.
  install_current_build("2.0\xFF");
  const auto events = run(settings_for("body=2.0"));
  const UpdateError* error = failure_of(events);
  ASSERT_NE(error, nullptr);
  // The kind is asserted first because io_error() is dereferenced on the next line.
  ASSERT_EQ(error->kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(*error->io_error(), std::errc::illegal_byte_sequence);
}

TEST_F(Pipeline, VersionFileLargerThanAnyDocumentIsAnIoError) {
  // 65537 bytes, one over the limit that also holds for the version document.
  install_current_build(std::string(64 * 1024 + 1, '2'));
  const auto events = run(settings_for("body=2.0"));
  const UpdateError* error = failure_of(events);
  ASSERT_NE(error, nullptr);
  ASSERT_EQ(error->kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(error->message(), "version.txt is larger than its limit of 64 KiB");
}

TEST_F(Pipeline, MissingGameIsAnIoErrorAfterACurrentCheck) {
  // The version is recorded but there is no Quillmoor.exe. The check finds the version current, so
  // the failure comes from starting the game, and the run does not fall back to downloading it
  // again.
  write_file(version_file(), "2.0");
  const auto events = run(settings_for("body=2.0"));
  const UpdateError* error = failure_of(events);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(read_file(version_file()), "2.0");
}

TEST_F(Pipeline, RunGoesOnWhenTheWindowStopsListening) {
  install_current_build("2.0");
  Runtime runtime(2);
  test::CancelSwitch cancel;
  { EventReceiver dropped = start_update(runtime, settings_for("body=2.0"), cancel.awaitable()); }
  // The receiver is gone by now, so the launch marker is the only sign that the run went on to its
  // end.
  EXPECT_EQ(wait_for_launch(), build_folder().string() + "|0");
  // Only after the launch: shutting down earlier could end the run before it started the game.
  runtime.shutdown();
}

TEST_F(Pipeline, CancelBeforeTheCheckTouchesNothing) {
  install_current_build("2.0");
  // One worker: the cancel watch runs to its end before the pipeline starts.
  Runtime runtime(1);
  test::CancelSwitch cancel;
  auto awaitable = cancel.awaitable();
  // Fired before start_update, so the run meets a cancel that has already happened.
  cancel.fire();
  // A document of 3.0 would call for an update, so a run that ignored the cancel would send
  // requests and write log lines, both checked below.
  EventReceiver receiver = start_update(runtime, settings_for("body=3.0"), awaitable);
  EXPECT_EQ(test::debug_texts(test::collect_events(receiver, 10s)),
            (std::vector<std::string>{"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Cancelled"}));
  EXPECT_TRUE(new_requests().empty());
  EXPECT_TRUE(LogCapture::instance().records().empty());
}

// Tells expect_prompt_cancel whether the run fetches the version document itself or is handed a
// GET that started ahead of it.
enum class VersionFetch { InTheRun, Prefetched };

// Cancels once the server has seen `path` and gone silent; within 100 ms the run
// must end and every transfer with it, so that the runtime's workers can be joined.
// With `after_progress`, the cancel waits until progress shows the bytes that
// came before the silence too: a fixed pause is not enough on a slow machine
// (or under a sanitizer), and the run would be cancelled before any arrived.
void expect_prompt_cancel(const Settings& settings, const std::string& path, const TestServer& server,
                          std::vector<UpdateEvent>& events, VersionFetch fetch = VersionFetch::InTheRun,
                          bool after_progress = false, bool range_updates = true) {
  Runtime runtime(2);
  // The prefetch has to start before start_update, as the run receives it through its options.
  UpdateOptions options = fetch == VersionFetch::Prefetched ? with_prefetch(runtime, settings) : UpdateOptions{};
  options.range_updates = range_updates;
  test::CancelSwitch cancel;
  EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
  ASSERT_TRUE(server_saw(server, path));
  events.clear();
  // True for a progress above 0, infinity included. The opening 0 of a stage does not show that
  // any bytes came.
  const auto shows_data = [](const UpdateEvent& event) {
    const auto* progress = std::get_if<UpdateProgress>(&event);
    return progress != nullptr && progress->value > 0.0f;
  };
  UpdateEvent event;
  // Events read here are kept, so that `events` holds the complete run once the rest is added
  // after the cancel. Without `after_progress` the loop does not run at all.
  while (after_progress && (events.empty() || !shows_data(events.back()))) {
    ASSERT_EQ(receiver.receive_for(event, 10s), ReceiveStatus::Received) << "no progress before the silence";
    events.push_back(event);
  }
  std::this_thread::sleep_for(100ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.fire();
  // The 5 s only bounds a hang; the real limit is the 100 ms checked at the end.
  for (auto& rest : test::collect_events(receiver, 5s)) events.push_back(std::move(rest));
  runtime.shutdown();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(debug_text(events.back()), "Cancelled");
  // Measured after shutdown(), so the time includes joining the workers. A transfer that outlived
  // its cancel would hold them up and fail here, even if the Cancelled event itself came quickly.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 100ms);
}

TEST_F(Pipeline, CancelDuringAStalledVersionFetchEndsAtOnce) {
  for (const auto fetch : {VersionFetch::InTheRun, VersionFetch::Prefetched}) {
    SCOPED_TRACE(fetch == VersionFetch::Prefetched ? "prefetched" : "in the run");
    install_current_build("2.0");
    std::vector<UpdateEvent> events;
    // The server takes the request and never sends a header, so only the cancel can end the fetch
    // this soon.
    expect_prompt_cancel(settings_for("stall_before_headers=1"), "/version", server(), events, fetch);
    EXPECT_EQ(test::debug_texts(events),
              (std::vector<std::string>{"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Cancelled"}));
    EXPECT_FALSE(fs::exists(launch_marker()));
  }
}

TEST_F(Pipeline, CancelDuringAStalledDownloadEndsAtOnceAndLeavesNoArchive) {
  // The range path stalls in its first range, before it knows what it will fetch: no progress yet.
  for (const bool range_updates : {false, true}) {
    SCOPED_TRACE(range_updates ? "range path" : "whole-archive path");
    install_current_build("1.0");
    std::vector<UpdateEvent> events;
    // Each pass has a path of its own, because server_saw looks through all requests the server
    // has had: with a shared path, the second pass would be satisfied by the request of the first.
    const std::string path = range_updates ? "/stall-range" : "/stall";
    // The server announces 100000 bytes and goes silent after 30000. The whole-archive path
    // reports progress on those first bytes, so there the cancel can wait for it; the range path
    // reports none, and waiting would time out. The marker in the query only keeps the pattern in
    // its usual shape.
    expect_prompt_cancel(
        settings_for("body=2.0", server().url(path + "?body_size=100000&stall_after=30000&v=%VERSION%")), path,
        server(), events, VersionFetch::InTheRun, /*after_progress=*/!range_updates, range_updates);
    std::vector<std::string> expected = {"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "UpdateStatus(Download)",
                                         "UpdateProgress+", "Cancelled"};
    // Index 3 is "UpdateProgress+", the one entry the range path does not send before the stall.
    if (range_updates) expected.erase(expected.begin() + 3);
    EXPECT_EQ(outline(events), expected);
    EXPECT_EQ(test::open_deleted_temp_files(), 0);
    // A cancelled update leaves the old version recorded, so the next start tries again.
    EXPECT_EQ(read_file(version_file()), "1.0");
  }
}

// --- hostile or broken servers, leftovers, a second launcher ---

TEST_F(Pipeline, VersionDocumentIsBoundedInSizeAndTime) {
  NetworkOptions short_limit;
  // Replaces the total time limit only; the idle limit keeps its default.
  short_limit.version_time_limit = 500ms;
  struct Case {
    std::string query;
    NetworkOptions network;
    std::string message;
  };
  // 64 KiB is 65536 bytes, so 70000 is over it. The second case announces no length, so the limit
  // has to be applied to the bytes as they arrive. In the third, the 9 bytes of "2.0.0.0.0" at one
  // per 300 ms need over 2 s: each pause is short, but the total passes 500 ms.
  const std::vector<Case> cases = {
      {"body_size=70000", {}, "the version document is larger than its limit of 64 KiB"},
      // A server that never stops: refused at the limit, not after gigabytes.
      {"body_size=5000000&length=none&chunk=65536", {}, "the version document is larger than its limit of 64 KiB"},
      // One byte every 300 ms never trips the idle limit.
      {"body=2.0.0.0.0&chunk=1&delay_ms=300", short_limit, "the request took longer than its limit of 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Set up again for each case, as SetUp runs once for the whole loop.
    install_current_build("2.0");
    UpdateOptions options;
    options.network = c.network;
    const auto start = std::chrono::steady_clock::now();
    const auto events = run(settings_for(c.query), options);
    const UpdateError* error = failure_of(events);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(error->message(), c.message);
    // A wide bound for slow machines, there to catch a run that reads on to the end of an endless
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// Every try and pause of the version check together: a server that drips, holds
// its answer or asks for a long pause cannot keep the player waiting longer.
TEST_F(Pipeline, VersionCheckEndsWithinItsLimitWhateverTheServerDoes) {
  NetworkOptions network;
  network.version_check_limit = 1500ms;
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Each byte in time for the idle limit, the whole never in time.
      {"body=2.0.0.0.0.0.0.0.0.0.0.0.0&chunk=1&delay_ms=200", "the update server did not answer within 1500 ms"},
      {"stall_before_headers=1", "the update server did not answer within 1500 ms"},
      // A pause that would end past the limit is not taken: the answer the server gave is the failure.
      {"status=503&retry_after=5", "HTTP status 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    install_current_build("2.0");
    UpdateOptions options;
    options.network = network;
    const auto start = std::chrono::steady_clock::now();
    const auto events = run(settings_for(c.query), options);
    const auto took = std::chrono::steady_clock::now() - start;
    const UpdateError* error = failure_of(events);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_LT(took, 1500ms + 1s) << "the check outlasted its limit";
    EXPECT_EQ(read_file(version_file()), "2.0");
  }
}

// Which failures are the network's: only those may start the installed build offline.
TEST(OfflineStart, OnlyFailuresOfTheWayToTheServerCount) {
  struct Case {
    const char* what;
    UpdateError error;
    bool network;
  };
  const auto http = [](int curl_code, long status = 0) { return UpdateError::http(HttpError{curl_code, status, "x"}); };
  const std::vector<Case> cases = {
      {"no connection", http(CURLE_COULDNT_CONNECT), true},
      {"DNS", http(CURLE_COULDNT_RESOLVE_HOST), true},
      {"proxy not found", http(CURLE_COULDNT_RESOLVE_PROXY), true},
      {"time-out", http(CURLE_OPERATION_TIMEDOUT), true},
      {"TLS handshake", http(CURLE_SSL_CONNECT_ERROR), true},
      {"connection reset", http(CURLE_RECV_ERROR), true},
      {"503", http(0, 503), true},
      {"429", http(0, 429), true},
      {"404", http(0, 404), false},
      {"certificate refused", http(CURLE_PEER_FAILED_VERIFICATION), false},
      {"too large", http(CURLE_FILESIZE_EXCEEDED), false},
      {"damaged archive", UpdateError::zip(ZipError{19, 0, "Not a zip archive"}), false},
      {"signature", UpdateError::custom("the build's signature does not verify"), false},
      {"disk", UpdateError::io(std::make_error_code(std::errc::no_space_on_device)), false},
      {"cancelled", UpdateError::cancelled(), false},
      {"a sign-in page", http::web_page_instead_of("the version", 200), true},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_network_failure(c.error), c.network) << c.what;
}

// With offline start on, a server that cannot be reached starts the build in
// place; off, nothing installed, or a failure of what the server sent, the run
// fails as it always did.
TEST_F(Pipeline, OfflineStartPlaysTheInstalledBuildOnlyWhenTheNetworkFailed) {
  const auto nobody_listening = "http://127.0.0.1:" + std::to_string(harness::free_loopback_port().value_or(9));
  NetworkOptions network;
  network.version_check_limit = 800ms;
  network.retry.backoff_base = 10ms;
  network.retry.backoff_cap = 20ms;
  struct Case {
    const char* what;
    std::string document;  // the version document's address
    std::string pattern;   // the archive's
    bool network_failure;
  };
  const std::string archive = server().url("/files/%VERSION%.zip");
  const std::vector<Case> cases = {
      {"server down", nobody_listening + "/version", archive, true},
      {"dripping version document", server().url("/version?body=2.0.0.0.0.0.0.0&chunk=1&delay_ms=200"), archive, true},
      {"503 forever", server().url("/version?status=503"), archive, true},
      {"archive 503 forever", server().url("/version?body=2.0"), server().url("/busy?status=503&v=%VERSION%"), true},
      {"archive server down", server().url("/version?body=2.0"), nobody_listening + "/files/%VERSION%.zip", true},
      {"a sign-in page as the version", server().url("/version?body=%3Chtml%3Esign%20in%3C/html%3E"), archive, true},
      {"damaged archive", server().url("/version?body=2.0"), server().url("/not-a-zip?body=garbage&v=%VERSION%"),
       false},
  };
  for (const auto& c : cases) {
    for (const bool offline_start : {false, true}) {
      for (const bool installed : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (offline_start ? ", offline start on" : ", off") +
                     (installed ? ", installed" : ", nothing installed"));
        SetUp();
        if (installed) install_current_build("1.0");
        Settings settings = default_settings();
        settings.current_version_url = *url::Url::parse(c.document);
        settings.download_version_location_format = c.pattern;
        UpdateOptions options;
        options.network = network;
        options.offline_start = offline_start;
        const auto events = run(settings, options);
        ASSERT_FALSE(events.empty());
        if (offline_start && installed && c.network_failure) {
          ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
          EXPECT_EQ(debug_text(events[events.size() - 2]), "UpdateStatus(Offline)");
          EXPECT_EQ(read_file(version_file()), "1.0");
          EXPECT_EQ(wait_for_launch(), build_folder().string() + "|0");
          const auto lines = log_lines();
          EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
            return std::get<0>(line) == spdlog::level::warn &&
                   std::get<2>(line).starts_with("offline: starting the installed version 1.0: http ");
          }));
        } else {
          ASSERT_NE(failure_of(events), nullptr) << debug_text(events.back());
          EXPECT_FALSE(fs::exists(launch_marker()));
          if (installed) EXPECT_EQ(read_file(version_file()), "1.0");
        }
      }
    }
  }
}

std::vector<std::string> temporary_folders_left() {
  // Returns names and not a count, so that a failed comparison shows which folders stayed.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(EngineFolders::temp_folder()))
    if (entry.is_directory() && entry.path().filename().string().starts_with(".tmp"))
      left.push_back(entry.path().filename().string());
  return left;
}

TEST_F(Pipeline, TheRunsTemporaryFolderGoesWithEveryOutcome) {
  struct Case {
    const char* outcome;
    std::string pattern;
    std::string expected_end;
  };
  // The address pattern alone decides the outcome: an archive that exists, one the server does not
  // have, and one that arrives in full but is not a zip, so that it fails only while unpacking.
  const std::vector<Case> cases = {
      {"installed", server().url("/files/%VERSION%.zip"), "Complete"},
      {"download failed", server().url("/files/missing-%VERSION%.zip"), "Failed"},
      {"unpack failed", server().url("/not-a-zip?body=garbage&v=%VERSION%"), "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    install_current_build("1.0");
    const auto events = run(settings_for("body=2.0", c.pattern));
    ASSERT_FALSE(events.empty());
    // Compared by its beginning, since the text of a Failed event goes on with the error's
    // details.
    EXPECT_TRUE(debug_text(events.back()).starts_with(c.expected_end)) << debug_text(events.back());
    EXPECT_EQ(temporary_folders_left(), std::vector<std::string>{});
  }
  // Cancelling is the fourth outcome. It needs a cancel in the middle of a transfer, which run()
  // cannot give, so it stands outside the table.
  install_current_build("1.0");
  std::vector<UpdateEvent> events;
  expect_prompt_cancel(settings_for("body=2.0", server().url("/stall?body_size=100000&stall_after=30000&v=%VERSION%")),
                       "/stall", server(), events);
  EXPECT_EQ(temporary_folders_left(), std::vector<std::string>{});
}

// A killed run leaves its temporary folder; the next run removes it, as the
// lock file recorded it. A look-alike folder no run recorded is left alone.
TEST_F(Pipeline, TemporaryFolderOfAKilledRunIsRemovedByTheNextRun) {
  install_current_build("2.0");
  const fs::path stale = EngineFolders::temp_folder() / ".tmpStAle1";
  const fs::path unrecorded = EngineFolders::temp_folder() / ".tmpOther";
  write_file(stale / "partial.bin", std::string(1000, 'x'));
  write_file(unrecorded / "keep", "x");
  // The lock file lies beside the build folder and holds the path of the temporary folder, ended
  // by a line break. Only `stale` is recorded in it; `unrecorded` has the same kind of name but
  // must survive.
  write_file(build_folder().parent_path() / "data.lock", stale.string() + "\n");
  // Nothing is updated in this run, so the cleaning up happens even when the version is current.
  EXPECT_EQ(test::debug_texts(run(settings_for("body=2.0"))), kCurrentRun);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(unrecorded / "keep"));
}

TEST_F(Pipeline, SecondLauncherCannotUpdateWhileTheFirstHoldsTheLock) {
  install_current_build("1.0");
  {
    // Held for this block only. Its release at the closing brace is what lets the run after it
    // succeed. The lock has to shut out a second holder inside the same process too, since the run
    // under test shares it.
    auto held = platform::LockFile::try_lock(build_folder().parent_path() / "data.lock");
    // Two checks: the attempt itself worked, and it obtained the lock.
    ASSERT_TRUE(held && *held);
    const auto events = run(settings_for("body=2.0"));
    const UpdateError* error = failure_of(events);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), UpdateError::Kind::IoError);
    EXPECT_EQ(shell::failure_detail(*error), "io another launcher is updating the game");
    EXPECT_EQ(read_file(version_file()), "1.0");
    // The lock comes first: a second launcher asks the server nothing.
    EXPECT_EQ(new_requests(), std::vector<std::string>{});
  }
  EXPECT_EQ(outline(run(settings_for("body=2.0"))), kUpdateRun);
  EXPECT_EQ(read_file(version_file()), "2.0");
}

// As root, an immutable file is what a virus scanner's open handle is on Windows.
TEST_F(Pipeline, LeftoverThatCannotBeRemovedDoesNotKeepTheBuildInPlaceFromStarting) {
  install_current_build("2.0");
  // A leftover beside the build folder that the run tries to remove before it goes on.
  const fs::path held = build_folder().parent_path() / "data.previous" / "held.bin";
  write_file(held, "x");
  // Setting the flag needs privileges and a file system that supports it; where either is absent
  // the case cannot be produced and the test is skipped.
  if (std::system(("chattr +i '" + held.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot make a file immutable here";
  const auto events = run(settings_for("body=2.0"));
  // Lifted before the checks, so that a failing one cannot leave a file behind that later tests
  // are unable to clear.
  std::system(("chattr -i '" + held.string() + "'").c_str());
  EXPECT_EQ(test::debug_texts(events), kCurrentRun);
  const auto records = LogCapture::instance().records();
  // The failed removal is not silent: it has to leave a warning, while the events stay those of an
  // ordinary current run.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const test::LogRecord& record) {
    return record.level == spdlog::level::warn && record.text.find("carrying on") != std::string::npos;
  }));
}

// --- the version document fetched ahead of the run, while the window opens ---

TEST_F(Pipeline, SlowPrefetchedDocumentKeepsTheEventsAndLogLinesOfTheRun) {
  install_current_build("2.0");
  const Settings settings = settings_for("body=2.0&head_delay_ms=300");
  Runtime runtime(2);
  const UpdateOptions options = with_prefetch(runtime, settings);
  // The request is under way before the run starts; the run then waits for the rest of it.
  ASSERT_TRUE(server_saw(server(), "/version"));
  EXPECT_TRUE(LogCapture::instance().records().empty()) << "the fetch logs when the run takes its answer";
  EXPECT_EQ(test::debug_texts(run_on(runtime, settings, options)), kCurrentRun);
  EXPECT_EQ(log_lines(), current_run_log(settings));
  // One request in all: the run took the prefetched answer and did not ask again.
  EXPECT_EQ(new_requests(), std::vector<std::string>{"/version"});
}

// libcurl's messages say how long a connection attempt took ("after 0 ms").
std::vector<std::string> without_timings(std::vector<std::string> texts) {
  // Turns "after 0 ms" and "after 3 ms" into the same text, so two runs that failed in the same
  // way compare equal.
  static const std::regex elapsed(R"(after \d+ ms)");
  for (auto& text : texts) text = std::regex_replace(text, elapsed, "after N ms");
  return texts;
}

TEST_F(Pipeline, FailedPrefetchIsReportedLikeAFailedFetch) {
  std::string nobody_listening;
  {
    // Started only to obtain an address with a free port. The server is gone at the end of the
    // block, so a connection to it finds nobody listening.
    const TestServer gone;
    nobody_listening = gone.url("/version");
  }
  // One try: the retry rule's pauses are random, and the two runs' logs are compared.
  NetworkOptions one_try;
  one_try.retry.tries = 1;
  NetworkOptions short_idle_limit = one_try;
  // Cuts short the wait for the silent server; the other cases fail by themselves.
  short_idle_limit.idle_timeout = 300ms;
  const struct {
    const char* name;
    std::string address;
    NetworkOptions network;
  } cases[] = {
      {"error status", server().url("/version?status=404&body=2.0"), one_try},
      {"nobody listening", nobody_listening, one_try},
      {"breaks off", server().url("/version?body_size=5000&reset_after=100"), one_try},
      {"silent server", server().url("/version?stall_before_headers=1"), short_idle_limit},
  };
  install_current_build("2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = default_settings();
    settings.current_version_url = *url::Url::parse(c.address);
    UpdateOptions in_the_run;
    in_the_run.network = c.network;
    // Cleared before each of the two runs, so that each log holds one run only and the two can be
    // compared line by line.
    LogCapture::instance().clear();
    const auto fetched_in_the_run = without_timings(test::debug_texts(run(settings, in_the_run)));
    const auto log_in_the_run = log_lines();

    LogCapture::instance().clear();
    Runtime runtime(2);
    const auto prefetched =
        without_timings(test::debug_texts(run_on(runtime, settings, with_prefetch(runtime, settings, c.network))));
    // Asserted before back() is used. Three events are the two of the check and the failure.
    ASSERT_EQ(fetched_in_the_run.size(), 3u);
    EXPECT_TRUE(fetched_in_the_run.back().starts_with("Failed(HttpFailed(")) << fetched_in_the_run.back();
    EXPECT_EQ(prefetched, fetched_in_the_run);
    EXPECT_EQ(log_lines(), log_in_the_run);
    EXPECT_FALSE(fs::exists(launch_marker()));
  }
}

TEST_F(Pipeline, CancelBeforeTheCheckEndsAPrefetchInFlight) {
  install_current_build("2.0");
  const Settings settings = settings_for("stall_before_headers=1");
  Runtime runtime(2);
  const UpdateOptions options = with_prefetch(runtime, settings);
  ASSERT_TRUE(server_saw(server(), "/version"));
  test::CancelSwitch cancel;
  auto awaitable = cancel.awaitable();
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The GET is already in flight, but the cancel comes before the run starts, so the run ends
  // without taking the answer. The transfer still has to end with it, or the shutdown below would
  // wait for a silent server.
  cancel.fire();
  EventReceiver receiver = start_update(runtime, settings, awaitable, options);
  EXPECT_EQ(test::debug_texts(test::collect_events(receiver, 5s)),
            (std::vector<std::string>{"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Cancelled"}));
  runtime.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 100ms);
  // The abandoned fetch must not log either.
  EXPECT_TRUE(LogCapture::instance().records().empty());
}

TEST_F(Pipeline, PrefetchDroppedBeforeAnyRunEndsItsTransfer) {
  // The window closed before its first frame: no run ever takes the answer.
  Runtime runtime(2);
  auto prefetch = VersionPrefetch::start(runtime, server().url("/version?stall_before_headers=1"));
  ASSERT_TRUE(server_saw(server(), "/version"));
  const auto dropped_at = std::chrono::steady_clock::now();
  // Gives up the only handle to the prefetch. The server stays silent, so shutdown() can finish
  // within 100 ms only if this ended the transfer.
  prefetch.reset();
  runtime.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 100ms);
}

TEST_F(Pipeline, DownloadFailuresEndTheRun) {
  const struct {
    const char* name;
    std::string archive_query;
    UpdateError::Kind kind;
  } cases[] = {
      {"not found", "status=404&body=missing", UpdateError::Kind::HttpFailed},
      {"breaks off every time", "body_size=50000&reset_after=20000&etag=none&last_modified=none",
       UpdateError::Kind::HttpFailed},
      {"too short", "body_size=100&length=5000", UpdateError::Kind::HttpFailed},
      {"empty body", "body=", UpdateError::Kind::ZipError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case, so that nothing left by one failed download can help or hinder the
    // next.
    EngineFolders::clear();
    install_current_build("1.0");
    const auto events = run(settings_for("body=2.0", server().url("/a?v=%VERSION%&" + c.archive_query)));
    const UpdateError* error = failure_of(events);
    ASSERT_NE(error, nullptr) << debug_text(events.back());
    EXPECT_EQ(error->kind(), c.kind) << error->debug();
    EXPECT_EQ(read_file(version_file()), "1.0");
    EXPECT_EQ(test::open_deleted_temp_files(), 0);
  }
}

TEST_F(Pipeline, ArchiveWithoutLengthGivesInfiniteDownloadProgress) {
  install_current_build("1.0");
  // The range path's progress runs over the bytes it fetches, which it always knows.
  UpdateOptions whole_archive;
  whole_archive.range_updates = false;
  // Without an announced length there is no total to divide by, which the events express as
  // infinity.
  const auto events = run(settings_for("body=2.0", server().url("/files/%VERSION%.zip?length=none")), whole_archive);
  ASSERT_EQ(outline(events), kUpdateRun);
  bool downloading = false;
  int download_progress = 0;
  for (const auto& event : events) {
    // Each status event sets the flag anew, so the finite progress values of Unpack are left out
    // of the check.
    if (auto status = std::get_if<UpdateStatus>(&event)) downloading = status->stage == UpdateStage::Download;
    if (auto progress = std::get_if<UpdateProgress>(&event); progress && downloading) {
      EXPECT_EQ(progress->value, std::numeric_limits<float>::infinity());
      ++download_progress;
    }
  }
  // Keeps the test from passing when no progress event came and the loop compared nothing.
  EXPECT_GT(download_progress, 0);
}

TEST_F(Pipeline, RedirectedDocumentIsFollowed) {
  install_current_build("2.0");
  // The target has a query of its own, so it is escaped; otherwise its "body=2.0" could be read as
  // part of the outer query.
  const auto events = run(settings_for("location=" + test::query_escape("/doc?body=2.0")));
  EXPECT_EQ(test::debug_texts(events), kCurrentRun);
}

TEST_F(Pipeline, UpdatesOverHttpsWithATrustedCertificate) {
  const fs::path certificates_folder = EngineFolders::root() / "certificates";
  fs::create_directories(certificates_folder);
  const auto certificates = test::make_test_certificates(certificates_folder);
  // A second server on the folder the suite already serves, so the same 2.0.zip is available over
  // HTTPS.
  TestServer https(TestServer::Options{EngineFolders::root() / "served", certificates});
  UpdateOptions trusting_test_ca;
  trusting_test_ca.network.ca_file = certificates.ca_cert;
  install_current_build("1.0");

  Settings settings = default_settings();
  settings.current_version_url = *url::Url::parse(https.url("/version?body=2.0"));
  settings.download_version_location_format = https.url("/files/%VERSION%.zip");
  EXPECT_EQ(outline(run(settings, trusting_test_ca)), kUpdateRun);
  EXPECT_EQ(read_file(version_file()), "2.0");

  // The same settings without the test CA. The previous run installed 2.0, so this one would end
  // in Complete if the certificate were accepted.
  const auto untrusted = run(settings);
  const UpdateError* error = failure_of(untrusted);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), UpdateError::Kind::HttpFailed) << "an untrusted certificate is refused";
  fs::remove_all(certificates_folder);
}

// fetch_current_version alone: how the document's bytes become text.
TEST_F(Pipeline, DocumentTextFollowsTheByteOrderMarkThenTheCharset) {
  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  } cases[] = {
      {"no charset", "2.0 \xC3\xA9", "", "2.0 \xC3\xA9"},
      {"utf-8 bom",
       "\xEF\xBB\xBF"
       "2.0",
       "text/plain", "2.0"},
      {"utf-16le bom",
       std::string("\xFF\xFE"
                   "2\0.\0"
                   "0\0",
                   8),
       "text/plain", "2.0"},
      {"utf-16be bom",
       std::string("\xFE\xFF\0"
                   "2\0.\0"
                   "0",
                   8),
       "", "2.0"},
      {"bom beats header", std::string("\xFF\xFE\xE9\0", 4), "text/plain; charset=iso-8859-2", "\xC3\xA9"},
      {"latin1 header", "caf\xE9", "text/plain; charset=latin1", "caf\xC3\xA9"},
      {"quoted label", "caf\xE9", "text/plain;charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"ascii is windows-1252", "\x80", "text/plain; charset=ascii", "\xE2\x82\xAC"},
      {"utf-16 by header", std::string("2\0", 2), "text/plain; charset=utf-16le", "2"},
      {"unknown label is utf-8", "\xC3\xA9", "text/plain; charset=x-no-such", "\xC3\xA9"},
      {"invalid utf-8", "2\xFF.0", "text/plain; charset=utf-8", "2\xEF\xBF\xBD.0"},
      {"truncated utf-8", "2.0\xE2\x82", "", "2.0\xEF\xBF\xBD"},
      {"trailing line end", "2.0\r\n", "", "2.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    std::string query = "body_hex=" + test::hex(c.body);
    if (!c.content_type.empty()) query += "&content_type=" + test::query_escape(c.content_type);
    const std::string address = server().url("/version?" + query);
    Signal stop = make_signal();
    auto text = fetch_current_version(address, stop.sender);
    ASSERT_TRUE(text) << text.error().debug();
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(LogCapture::instance().texts("core::api"),
              std::vector<std::string>{"fetch current version " + server().url("/version") + ": " + c.text});
  }
}

TEST(FormatDownloadUrl, ReplacesEveryMarkerThenParses) {
  const struct {
    std::string pattern;
    std::string version;
    std::string href;
  } cases[] = {
      {"https://cdn.example/builds/%VERSION%.zip", "2.0", "https://cdn.example/builds/2.0.zip"},
      {"https://cdn.example/%VERSION%/%VERSION%.zip", "7", "https://cdn.example/7/7.zip"},
      {"https://cdn.example/latest.zip", "7", "https://cdn.example/latest.zip"},
      {"https://cdn.example/%version%.zip", "7", "https://cdn.example/%version%.zip"},
      {"https://cdn.example/%VERSION%VERSION%", "1", "https://cdn.example/1VERSION%"},
      {"https://cdn.example/b/%VERSION%.zip", "1 beta", "https://cdn.example/b/1%20beta.zip"},
      {"https://cdn.example/b/%VERSION%.zip", "2.0\n", "https://cdn.example/b/2.0.zip"},
      {"https://cdn.example/b/%VERSION%.zip", "../x", "https://cdn.example/x.zip"},
  };
  Settings settings = default_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " with " + c.version);
    settings.download_version_location_format = c.pattern;
    auto address = format_download_url(c.version, settings);
    ASSERT_TRUE(address) << address.error().debug();
    EXPECT_EQ(address->href(), c.href);
  }
}

TEST(FormatDownloadUrl, UnparsableAddressIsAParserFailure) {
  Settings settings = default_settings();
  const struct {
    std::string pattern;
    std::string version;
    url::UrlErrorKind kind;
  } cases[] = {
      {"%VERSION%.zip", "2.0", url::UrlErrorKind::RelativeUrlWithoutBase},
      {"https://cdn.example:%VERSION%/b.zip", "99999", url::UrlErrorKind::InvalidPort},
      {"http://[::1/%VERSION%", "2.0", url::UrlErrorKind::InvalidIpv6Address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    settings.download_version_location_format = c.pattern;
    auto address = format_download_url(c.version, settings);
    ASSERT_FALSE(address);
    // Asserted before url_error() is dereferenced, as the failure has to be of the parser's kind
    // to carry one.
    ASSERT_EQ(address.error().kind(), UpdateError::Kind::UrlParserFailed);
    EXPECT_EQ(address.error().url_error()->kind, c.kind);
  }
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
