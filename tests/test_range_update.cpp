// Needs the loopback test server (POSIX processes) and python3's zipfile for archive shapes.
#ifndef _WIN32  // whole file

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "engine_support.h"
#include "file_contents.h"
#include "paths.h"
#include "quillmoor/anonymous_file.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/locations.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"
#include "test_server.h"
#include "update/install/install_manifest.h"
#include "update/sources/range/fetch_budget.h"
#include "update/sources/range/fetch_worker.h"
#include "update/sources/range/local_archive.h"
#include "update/sources/range/range_update.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::debug_texts;
using test::EngineFolders;
using test::LogCapture;
using test::read_file;
using test::TestServer;
using test::write_file;

const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kExecutable = 0100755;
constexpr std::uint32_t kLink = 0120777;

struct Entry {
  std::string name;
  std::string text;
  std::uint32_t mode = kFile;
  std::string method = "deflated";
  std::size_t random_size = 0;                 // pseudo-random content of this size instead of `text`
  bool cp437 = false;                          // the name stored in code page 437, without the UTF-8 flag
  std::optional<std::uint64_t> declared_size;  // the central record's size instead of the content's
  std::optional<std::uint16_t> method_number;  // the method both headers name instead of `method`'s
};
using Build = std::vector<Entry>;

struct Shape {
  bool zip64 = false;
  bool descriptors = false;
  bool local_zip64 = false;
  bool overlap = false;
  std::optional<std::string> comment;
  std::optional<std::string> trailing;           // bytes after the end record
  std::optional<std::uint64_t> claimed_entries;  // the ZIP64 end record's count, with zip64
};

const Entry kGame{"Quillmoor.exe", "#!/bin/sh\nexit 0\n", kExecutable};
// Large enough that a small change fetches far less than the archive.
const Entry kBank{"Quillmoor_Data/sounds.bank", "", kFile, "stored", 300000};

void write_archive(const fs::path& out, const Build& build, const Shape& shape = {}) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : build) {
    nlohmann::json item = {{"name", entry.name}, {"mode", entry.mode}, {"method", entry.method}};
    if (entry.cp437) item["cp437"] = true;
    if (entry.declared_size) item["declared_size"] = *entry.declared_size;
    if (entry.method_number) item["method_number"] = *entry.method_number;
    if (entry.random_size > 0)
      item["size"] = entry.random_size;
    else
      item["text"] = entry.text;
    entries.push_back(item);
  }
  nlohmann::json spec = {{"out", out.string()},
                         {"entries", entries},
                         {"zip64", shape.zip64},
                         {"descriptors", shape.descriptors},
                         {"local_zip64", shape.local_zip64},
                         {"overlap", shape.overlap}};
  if (shape.comment) spec["comment"] = *shape.comment;
  if (shape.trailing) spec["trailing"] = *shape.trailing;
  if (shape.claimed_entries) spec["claimed_entries"] = *shape.claimed_entries;
  const fs::path spec_file = out.string() + ".json";
  std::ofstream(spec_file) << spec.dump();
  const std::string command = "python3 '" + (test::source_dir() / "tests" / "support" / "make_archive.py").string() +
                              "' '" + spec_file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(spec_file);
}

// Every path of the installed build with its kind, content and mode bits; the
// install manifest (whose times differ between runs) left out.
using Tree = std::map<std::string, std::pair<std::string, unsigned>>;
Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().lexically_relative(root).generic_string();
    if (name == install::kInstallManifestName) continue;
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    std::string content = "<folder>";
    if (item.is_regular_file()) {
      std::ifstream file(item.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    tree[name] = {content, static_cast<unsigned>(info.st_mode)};
  }
  return tree;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

class RangeUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new fs::path(EngineFolders::root() / "range-served");
    fs::create_directories(*served_);
    server_ = new TestServer(TestServer::Options{*served_, {}});
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*served_);
    delete served_;
  }
  void SetUp() override {
    EngineFolders::clear();
    LogCapture::instance().clear();
  }

  static TestServer& server() { return *server_; }
  static fs::path archive_of(const std::string& version) { return *served_ / (version + ".zip"); }
  static void publish(const std::string& version, const Build& build, const Shape& shape = {}) {
    write_archive(archive_of(version), build, shape);
  }

  static UpdateOptions test_options(bool by_ranges) {
    UpdateOptions options;
    options.range_updates = by_ranges;
    options.network.idle_timeout = 2s;
    options.network.retry.backoff_base = 10ms;
    options.network.retry.backoff_cap = 40ms;
    return options;
  }

  // One run of the engine for `version`; the whole-archive path unless `by_ranges`.
  static std::vector<UpdateEvent> run(const std::string& version, bool by_ranges) {
    return run(version, test_options(by_ranges));
  }
  static std::vector<UpdateEvent> run(const std::string& version, const UpdateOptions& options, bool force = false) {
    Settings settings = default_settings();
    settings.force = force;
    settings.current_version_url = *url::Url::parse(server().url("/version?body=" + version));
    settings.download_version_location_format = server().url("/files/%VERSION%.zip");
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    auto events = test::collect_events(receiver, 30s);
    runtime.shutdown();
    return events;
  }

  static std::string outcome(const std::vector<UpdateEvent>& events) {
    return events.empty() ? "no event" : debug_text(events.back());
  }

  static Tree installed() { return tree_of(*locations::BUILD_FOLDER()); }
  static fs::path staging_folder() { return locations::BUILD_FOLDER()->string() + ".range"; }

  // The game and `count` stored parts of kPartSize bytes.
  static constexpr std::size_t kPartSize = 60000;
  static Build parts_build(int count) {
    Build build = {kGame};
    for (int i = 0; i < count; ++i)
      build.push_back({"Quillmoor_Data/part" + std::to_string(i) + ".bin", "", kFile, "stored", kPartSize});
    return build;
  }
  static std::vector<fs::path> staged_parts() {
    std::vector<fs::path> parts;
    std::error_code error;
    for (fs::recursive_directory_iterator item(staging_folder(), error), end; !error && item != end;
         item.increment(error))
      if (item->is_regular_file() && item->file_size() == kPartSize) parts.push_back(item->path());
    return parts;
  }
  // An update to `version` by ranges, slowed down, cancelled once `parts` parts are staged.
  static std::vector<UpdateEvent> cancel_once_parts_staged(const std::string& version, std::size_t parts) {
    server().set_routes(R"({"/files/)" + version + R"(.zip": {"chunk": "8192", "delay_ms": "15"}})");
    Settings settings = default_settings();
    settings.current_version_url = *url::Url::parse(server().url("/version?body=" + version));
    settings.download_version_location_format = server().url("/files/%VERSION%.zip");
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), UpdateOptions{});
    EXPECT_TRUE(test::wait_until([&] { return staged_parts().size() >= parts; }, 20s));
    cancel.fire();
    auto events = test::collect_events(receiver, 10s);
    runtime.shutdown();
    server().set_routes("{}");
    return events;
  }
  static fs::path record_file() { return locations::BUILD_FOLDER()->string() + ".range-record"; }
  static std::vector<std::string> core_log() { return LogCapture::instance().texts("core"); }

  // The tree the whole-archive path installs for `version` over `previous` (or over nothing).
  static Tree whole_archive_tree(const std::optional<std::string>& previous, const std::string& version) {
    EngineFolders::clear();
    if (previous) EXPECT_EQ(outcome(run(*previous, false)), "Complete");
    EXPECT_EQ(outcome(run(version, false)), "Complete");
    Tree tree = installed();
    EngineFolders::clear();
    return tree;
  }

 private:
  static fs::path* served_;
  static TestServer* server_;
};
fs::path* RangeUpdate::served_ = nullptr;
TestServer* RangeUpdate::server_ = nullptr;

const Build kOld = {kGame, kBank, {"Quillmoor_Data/level0.txt", "level of 1.0\n"}, {"readme.txt", "hello\n"}};
const Build kNew = {
    kGame, kBank, {"Quillmoor_Data/level0.txt", "level of 2.0, a little longer\n"}, {"readme.txt", "hello\n"}};

TEST_F(RangeUpdate, ServerBehaviours) {
  const struct {
    const char* name;
    nlohmann::json route;          // the test server's parameters for the new archive
    const char* log_start;         // a line of the core log
    bool whole_version_3 = false;  // the archive changed on the server to version 3
  } cases[] = {
      {"a correct 206", {}, "range update: reusing 3 of 4 files"},
      {"200 to a range request",
       {{"ranges", "ignore"}},
       "whole-archive update: the server answered 200 to a range request"},
      {"206 at the wrong offset",
       {{"range_shift", "5"}},
       "whole-archive update: the server answered a range request with other bytes"},
      {"multipart",
       {{"ranges", "multipart"}},
       "whole-archive update: the server answered a range request with several parts"},
      {"416", {{"ranges", "416"}}, "whole-archive update: the server answered 416 to a range request"},
      {"gzip on a range", {{"ranges", "gzip"}}, "whole-archive update: the server encoded a range (gzip)"},
      {"cut inside a range", {{"reset_after", "10"}, {"fault_on", "3"}}, "range update: reusing 3 of 4 files"},
      {"503 with Retry-After",
       {{"status", "503"}, {"fault_body", "busy"}, {"retry_after", "0"}, {"fault_on", "3"}},
       "range update: reusing"},
      {"429 with Retry-After",
       {{"status", "429"}, {"fault_body", "busy"}, {"retry_after", "0"}, {"fault_on", "1"}},
       "range update: reusing"},
      {"the ETag changes",
       {{"then_file", "3.0.zip"}, {"then_after", "1"}},
       "whole-archive update: the archive changed on the server during the update",
       true},
  };
  publish("1.0", kOld);
  Build third = kNew;
  third[2].text = "level of 3.0\n";
  publish("3.0", third);
  publish("2.0", kNew);
  const Tree expected_2 = whole_archive_tree("1.0", "2.0");
  const Tree expected_3 = whole_archive_tree("1.0", "3.0");
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own archive path, so that faults counted per path start afresh.
    const std::string version = "2." + std::to_string(++index);
    fs::copy_file(archive_of("2.0"), archive_of(version), fs::copy_options::overwrite_existing);
    const nlohmann::json route = c.route.is_null() ? nlohmann::json::object() : c.route;
    server().set_routes(nlohmann::json{{"/files/" + version + ".zip", route}}.dump());
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("1.0", false)), "Complete");
    LogCapture::instance().clear();
    const auto sent_before = server().bytes_sent();
    const auto events = run(version, true);
    ASSERT_EQ(outcome(events), "Complete") << c.name;
    EXPECT_TRUE(has_line_starting(core_log(), c.log_start)) << ::testing::PrintToString(core_log());
    // After a fallback nothing of the range path stays beside the build.
    EXPECT_FALSE(fs::exists(staging_folder())) << c.name;
    Tree tree = installed();
    tree.erase("version.txt");
    Tree expected = c.whole_version_3 ? expected_3 : expected_2;
    expected.erase("version.txt");
    EXPECT_EQ(tree, expected);
    const auto archive_size = fs::file_size(archive_of(version));
    const auto sent = server().bytes_sent() - sent_before;
    // A 200 is read as the download: never the whole archive twice. Another
    // answer to the first range costs that range at most; by ranges, far less than the archive.
    if (std::string(c.name) == "200 to a range request")
      EXPECT_LE(sent, archive_size * 105 / 100);
    else if (!c.whole_version_3)
      EXPECT_LE(sent, archive_size + 70000);
    if (std::string(c.log_start).starts_with("range update")) EXPECT_LT(sent, archive_size / 2);
    for (const auto& request : server().requests())
      EXPECT_EQ(request.headers.at("User-Agent"), "QuillMoorLauncher/0.1.0 (Linux)");
  }
}

// A range answer is read up to its length and no further: a server that goes
// on sending gives way to the whole archive at once, however much it would
// send, and the transfer ends there instead of being read to its end.
TEST_F(RangeUpdate, AnAnswerLongerThanItsRangeGivesWayAtOnce) {
  // The changed entry lies past the first range and before the tail, so that it takes a request of its own.
  const Entry music{"Quillmoor_Data/music.bank", "", kFile, "stored", 100000};
  const Build old_build = {kGame, kBank, {"Quillmoor_Data/level0.txt", "level of 1.0\n"}, music};
  const Build new_build = {kGame, kBank, {"Quillmoor_Data/level0.txt", "level of 2.0\n"}, music};
  const struct {
    const char* name;
    nlohmann::json route;
  } cases[] = {
      {"the first range without end", {{"overrun", "endless"}}},
      {"the first range chunked, without end", {{"overrun", "endless"}, {"length", "chunked"}}},
      {"the first range, a few bytes more", {{"overrun", "100"}, {"overrun_on", "1"}}},
      {"a later range, a few bytes more", {{"overrun", "100"}, {"overrun_on", "3"}}},
  };
  publish("overrun-old", old_build);
  publish("overrun-new", new_build);
  const Tree expected = whole_archive_tree("overrun-old", "overrun-new");
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "overrun" + std::to_string(++index);
    fs::copy_file(archive_of("overrun-new"), archive_of(version), fs::copy_options::overwrite_existing);
    server().set_routes(nlohmann::json{{"/files/" + version + ".zip", c.route}}.dump());
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("overrun-old", false)), "Complete");
    LogCapture::instance().clear();
    const auto sent_before = server().bytes_sent();
    ASSERT_EQ(outcome(run(version, true)), "Complete");
    EXPECT_TRUE(has_line_starting(core_log(), "whole-archive update: the server sent more than the range asked"))
        << ::testing::PrintToString(core_log());
    Tree tree = installed();
    tree.erase("version.txt");
    Tree wanted = expected;
    wanted.erase("version.txt");
    EXPECT_EQ(tree, wanted);
    // What the server got out before the launcher hung up: the archive once
    // and what the sockets' buffers held, never an endless stream.
    const auto sent = server().bytes_sent() - sent_before;
    EXPECT_LT(sent, fs::file_size(archive_of(version)) * 2 + (32u << 20));
  }
  server().set_routes("{}");
}

TEST_F(RangeUpdate, RangeRequestsNameTheValidatorAndAskForTheFilesOwnBytes) {
  publish("1.0", kOld);
  publish("2.0", kNew);
  ASSERT_EQ(outcome(run("1.0", false)), "Complete");
  const auto before = server().requests().size();
  ASSERT_EQ(outcome(run("2.0", true)), "Complete");
  const auto all = server().requests();
  std::vector<test::RecordedRequest> archive;
  for (auto at = all.begin() + static_cast<std::ptrdiff_t>(before); at != all.end(); ++at)
    if (at->path == "/files/2.0.zip") archive.push_back(*at);
  ASSERT_GE(archive.size(), 2u);
  EXPECT_EQ(archive.front().headers.at("Range"), "bytes=0-65535");
  EXPECT_EQ(archive.front().headers.count("If-Range"), 0u);
  for (const auto& request : archive) {
    EXPECT_EQ(request.headers.at("Accept-Encoding"), "identity");
    EXPECT_TRUE(request.headers.at("Range").starts_with("bytes=")) << "no suffix ranges";
    EXPECT_FALSE(request.headers.at("Range").starts_with("bytes=-"));
    EXPECT_EQ(request.headers.at("Range").find(','), std::string::npos) << "one range per request";
  }
  for (std::size_t i = 1; i < archive.size(); ++i) EXPECT_FALSE(archive[i].headers.at("If-Range").empty());
}

TEST_F(RangeUpdate, ArchiveShapes) {
  const Build stored_and_deflated = {kGame,
                                     kBank,
                                     {"a/deflated.txt", std::string(5000, 'd')},
                                     {"a/stored.txt", "stored\n", kFile, "stored"},
                                     {"a/empty.txt", ""}};
  Build with_bzip2 = stored_and_deflated;
  with_bzip2.push_back({"a/packed.txt", std::string(3000, 'b'), kFile, "bzip2"});
  const struct {
    const char* name;
    Build build;
    Shape shape;
    const char* log_start;
  } cases[] = {
      {"stored and deflated", stored_and_deflated, {}, "range update: reusing 0 of 5 files"},
      {"ZIP64", stored_and_deflated, {.zip64 = true}, "range update: reusing 0 of 5 files"},
      {"data descriptors", stored_and_deflated, {.descriptors = true}, "range update: reusing 0 of 5 files"},
      {"an archive comment",
       stored_and_deflated,
       {.comment = std::string(300, 'c')},
       "range update: reusing 0 of 5 files"},
      {"a local extra field of another length",
       stored_and_deflated,
       {.local_zip64 = true},
       "range update: reusing 0 of 5 files"},
      // libzip accepts bytes after the end record's comment, and so does the range path.
      {"bytes after the end record",
       stored_and_deflated,
       {.trailing = std::string(100, 't')},
       "range update: reusing 0 of 5 files"},
      {"bzip2 takes the whole archive",
       with_bzip2,
       {},
       "whole-archive update: the entry a/packed.txt uses compression method 12"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "shape" + std::to_string(++index);
    publish(version, c.build, c.shape);
    const Tree expected = whole_archive_tree(std::nullopt, version);
    LogCapture::instance().clear();
    ASSERT_EQ(outcome(run(version, true)), "Complete");
    EXPECT_TRUE(has_line_starting(core_log(), c.log_start)) << ::testing::PrintToString(core_log());
    if (std::string(c.log_start).starts_with("range update"))
      EXPECT_FALSE(has_line_starting(core_log(), "whole-archive update:")) << ::testing::PrintToString(core_log());
    EXPECT_TRUE(installed() == expected);
  }
}

TEST_F(RangeUpdate, OverlappingEntriesAreADamagedArchive) {
  publish("1.0", kOld);
  publish("2.0", kNew, {.overlap = true});
  ASSERT_EQ(outcome(run("1.0", false)), "Complete");
  const Tree before = installed();
  const auto events = run("2.0", true);
  const auto* failed = std::get_if<Failed>(&events.back());
  ASSERT_NE(failed, nullptr) << outcome(events);
  EXPECT_EQ(failed->error.kind(), UpdateError::Kind::ZipError) << failed->error.debug();
  EXPECT_EQ(failed->error.message(),
            "damaged archive: entries \"Quillmoor.exe\" and \"Quillmoor_Data/sounds.bank\" overlap");
  EXPECT_TRUE(installed() == before);
}

// The range path installs exactly the tree the whole-archive path installs.
TEST_F(RangeUpdate, InstallsWhatTheWholeArchiveInstalls) {
  const Entry level{"Quillmoor_Data/level0.txt", "level\n"};
  const struct {
    const char* name;
    Build old_build;
    Build new_build;
  } pairs[] = {
      {"one file changed", {kGame, kBank, level}, {kGame, kBank, {level.name, "level, changed\n"}}},
      {"files added and removed",
       {kGame, kBank, level, {"gone.txt", "gone"}},
       {kGame, kBank, {"new/added.txt", "added"}}},
      {"a file turned into a folder",
       {kGame, kBank, {"Quillmoor_Data/x", "file"}},
       {kGame, kBank, {"Quillmoor_Data/x/inside.txt", "inside"}}},
      {"a folder turned into a file",
       {kGame, kBank, {"Quillmoor_Data/x/inside.txt", "inside"}},
       {kGame, kBank, {"Quillmoor_Data/x", "file"}}},
      {"an executable bit changed",
       {kGame, kBank, {"tool.sh", "#!/bin/sh\n", kFile}},
       {kGame, kBank, {"tool.sh", "#!/bin/sh\n", kExecutable}}},
      {"a link entry", {kGame, kBank, level}, {kGame, kBank, level, {"Quillmoor_Data/link", "level0.txt", kLink}}},
      {"folder entries", {kGame, kBank}, {kGame, kBank, {"empty/", "", 040755}, {"deep/er/", "", 040755}}},
      {"names in code page 437 and in UTF-8",
       {kGame, kBank},
       {kGame, kBank, {"Café/über.txt", "old tool", kFile, "deflated", 0, true}, {"Музыка/тема.txt", "тема"}}},
  };
  int index = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const std::string old_version = "old" + std::to_string(++index);
    const std::string new_version = "new" + std::to_string(index);
    publish(old_version, pair.old_build);
    publish(new_version, pair.new_build);
    const Tree expected = whole_archive_tree(old_version, new_version);
    ASSERT_EQ(outcome(run(old_version, false)), "Complete");
    LogCapture::instance().clear();
    ASSERT_EQ(outcome(run(new_version, true)), "Complete");
    EXPECT_TRUE(has_line_starting(core_log(), "range update: reusing")) << ::testing::PrintToString(core_log());
    EXPECT_FALSE(has_line_starting(core_log(), "whole-archive update:")) << ::testing::PrintToString(core_log());
    EXPECT_EQ(installed(), expected);
  }
}

TEST_F(RangeUpdate, ReusedFilesAreReadOnlyWhenTheyChangedSinceTheInstall) {
  publish("1.0", kOld);
  publish("2.0", kNew);
  const Tree expected_1 = whole_archive_tree(std::nullopt, "1.0");
  const Tree expected_2 = whole_archive_tree(std::nullopt, "2.0");
  ASSERT_EQ(outcome(run("1.0", true)), "Complete");
  auto manifest = install::read_install_manifest(*locations::BUILD_FOLDER());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->files.size(), 4u);
  // The bank altered in place with its size kept and its time put back: its
  // change time moved, so it is read again, found changed and fetched.
  const fs::path bank = *locations::BUILD_FOLDER() / "Quillmoor_Data" / "sounds.bank";
  const auto alter_keeping_time = [&] {
    const auto time = fs::last_write_time(bank);
    {
      std::fstream file(bank, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(10);
      file.put('!');
    }
    fs::last_write_time(bank, time);
  };
  alter_keeping_time();
  LogCapture::instance().clear();
  ASSERT_EQ(outcome(run("2.0", true)), "Complete");
  EXPECT_TRUE(has_line_starting(core_log(), "range update: reusing 2 of 4 files"))
      << ::testing::PrintToString(core_log());
  EXPECT_TRUE(installed() == expected_2);
  // The record written after the install is trusted as it stands: an update
  // back reuses the untouched files without a change.
  LogCapture::instance().clear();
  ASSERT_EQ(outcome(run("1.0", true)), "Complete");
  EXPECT_TRUE(has_line_starting(core_log(), "range update: reusing 3 of 4 files"))
      << ::testing::PrintToString(core_log());
  EXPECT_TRUE(installed() == expected_1);
}

TEST_F(RangeUpdate, TheInstalledBuildStaysWhenAFetchedEntryIsDamaged) {
  publish("1.0", kOld);
  publish("2.0", kNew);
  ASSERT_EQ(outcome(run("1.0", false)), "Complete");
  const Tree before = installed();
  // The changed entry's bytes altered on the server with its headers intact.
  std::string archive;
  {
    std::ifstream file(archive_of("2.0"), std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const auto at = archive.find("Quillmoor_Data/level0.txt");
  ASSERT_NE(at, std::string::npos);
  archive[at + std::string("Quillmoor_Data/level0.txt").size() + 3] ^= 0x55;
  std::ofstream(archive_of("2.0"), std::ios::binary) << archive;
  const auto events = run("2.0", true);
  const auto* failed = std::get_if<Failed>(&events.back());
  ASSERT_NE(failed, nullptr) << outcome(events);
  EXPECT_EQ(failed->error.kind(), UpdateError::Kind::IoError) << failed->error.debug();
  EXPECT_TRUE(installed() == before);
  // A damaged archive cannot be resumed: its staging tree goes.
  EXPECT_FALSE(fs::exists(staging_folder()));
  EXPECT_FALSE(fs::exists(record_file()));
  publish("2.0", kNew);
}

int lines_in(const fs::path& file) {
  std::ifstream input(file);
  int count = 0;
  for (std::string line; std::getline(input, line);) ++count;
  return count;
}

TEST_F(RangeUpdate, AnInterruptedUpdateGoesOnWhereItStoppedInTheNextRun) {
  const Build build = parts_build(16);
  publish("9.0", build);
  // The installed build holds the first parts already, so that fetching the
  // rest by ranges costs less than the whole archive.
  publish("8.9", Build(build.begin(), build.begin() + 5));
  ASSERT_EQ(outcome(run("8.9", false)), "Complete");
  const auto archive_size = fs::file_size(archive_of("9.0"));
  const fs::path staging = staging_folder();
  const fs::path record = record_file();

  // The first run, slowed down, is stopped after some entries are complete.
  const auto sent_before = server().bytes_sent();
  ASSERT_EQ(outcome(cancel_once_parts_staged("9.0", 7)), "Cancelled");
  // What was finished is recorded on the way out: the identity line and one line an entry.
  EXPECT_GE(lines_in(record), 8);
  const auto first_run = server().bytes_sent() - sent_before;
  ASSERT_LT(first_run, archive_size * 3 / 4) << "stopped half-way";

  LogCapture::instance().clear();
  const auto second_before = server().bytes_sent();
  ASSERT_EQ(outcome(run("9.0", true)), "Complete");
  const auto second_run = server().bytes_sent() - second_before;
  EXPECT_TRUE(has_line_starting(core_log(), "range update: keeping ")) << ::testing::PrintToString(core_log());
  // The remaining bytes, the entry that was in flight, and the first range and the tail read again.
  EXPECT_LE(second_run, archive_size - first_run + kPartSize + 2 * 65600);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(record));
  const Tree by_ranges = installed();
  EXPECT_TRUE(by_ranges == whole_archive_tree(std::nullopt, "9.0"));
}

// What a resumed run keeps is checked, not trusted: a staged entry must still
// have its CRC-32, and the record must be of this very archive, which a
// republished file can share its address, size and validator with.
TEST_F(RangeUpdate, AResumedRunKeepsOnlyWhatStillMatchesTheArchive) {
  const Build build = parts_build(12);
  publish("7.0", build);
  publish("6.9", Build(build.begin(), build.begin() + 3));
  const Tree expected = whole_archive_tree(std::nullopt, "7.0");
  const struct {
    const char* name;
    std::function<void()> alter;
    bool keeps;
  } cases[] = {
      {"as left", [] {}, true},
      {"a staged entry damaged with its size kept",
       [&] {
         std::fstream file(staged_parts().front(), std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(100);
         file.put('!');
       },
       true},
      {"another directory under the same validator",
       [&] {
         std::ifstream input(record_file());
         std::string identity, rest, line;
         std::getline(input, identity);
         while (std::getline(input, line)) rest += line + "\n";
         auto record = nlohmann::json::parse(identity);
         record["directory_sha256"] = std::string(64, '0');
         input.close();
         std::ofstream(record_file(), std::ios::trunc) << record.dump() << "\n" << rest;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("6.9", false)), "Complete");
    ASSERT_EQ(outcome(cancel_once_parts_staged("7.0", 4)), "Cancelled");
    const std::size_t staged = staged_parts().size();
    c.alter();
    LogCapture::instance().clear();
    ASSERT_EQ(outcome(run("7.0", true)), "Complete");
    const auto log = core_log();
    const auto keeping = std::find_if(
        log.begin(), log.end(), [](const std::string& line) { return line.starts_with("range update: keeping "); });
    EXPECT_EQ(keeping != log.end(), c.keeps) << ::testing::PrintToString(log);
    if (std::string(c.name) == "a staged entry damaged with its size kept" && keeping != log.end())
      EXPECT_LT(std::stoul(keeping->substr(std::string("range update: keeping ").size())), staged);
    EXPECT_TRUE(installed() == expected);
  }
}

// A forced update reads every installed file, so it repairs one damaged in
// place even when the record, refreshed after the damage, would vouch for it.
TEST_F(RangeUpdate, AForcedUpdateTrustsNoRecord) {
  publish("2.0", kNew);
  const Tree expected = whole_archive_tree(std::nullopt, "2.0");
  ASSERT_EQ(outcome(run("2.0", true)), "Complete");
  const fs::path bank = *locations::BUILD_FOLDER() / "Quillmoor_Data" / "sounds.bank";
  const auto time = fs::last_write_time(bank);
  {
    std::fstream file(bank, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('!');
  }
  fs::last_write_time(bank, time);
  ASSERT_FALSE(install::refresh_install_record(*locations::BUILD_FOLDER()));
  ASSERT_NE(installed(), expected);
  LogCapture::instance().clear();
  ASSERT_EQ(outcome(run("2.0", test_options(true), true)), "Complete");
  EXPECT_TRUE(has_line_starting(core_log(), "range update: reusing 3 of 4 files"))
      << ::testing::PrintToString(core_log());
  EXPECT_EQ(installed(), expected);
}

// A current build that lost or broke a file heals at the next start: the
// quick check names what differs from the install manifest, and the update
// fetches just those entries (by ranges) or the whole archive (without them).
TEST_F(RangeUpdate, ACurrentBuildWithAFileMissingOrChangedIsRepairedAtTheNextStart) {
  publish("2.0", kNew);
  const Tree expected = whole_archive_tree(std::nullopt, "2.0");
  const fs::path build = *locations::BUILD_FOLDER();
  const fs::path level = build / "Quillmoor_Data" / "level0.txt";
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string repair_line;  // empty: no repair
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(level); }, "repair: 1 file missing or changed: Quillmoor_Data/level0.txt"},
      {"truncated", [&] { fs::resize_file(level, 3); }, "repair: 1 file missing or changed: Quillmoor_Data/level0.txt"},
      {"replaced by a folder",
       [&] {
         fs::remove(level);
         fs::create_directories(level / "inside");
       },
       "repair: 1 file missing or changed: Quillmoor_Data/level0.txt"},
      {"two deleted",
       [&] {
         fs::remove(level);
         fs::remove(build / "readme.txt");
       },
       "repair: 2 files missing or changed: Quillmoor_Data/level0.txt, readme.txt"},
      // Not a failure: the check is skipped and the build starts as it is.
      {"damaged manifest", [&] { write_file(build / install::kInstallManifestName, "{\"format\": 1, \"ver"); }, ""},
  };
  for (const bool by_ranges : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_ranges ? ", by ranges" : ", whole archive"));
      EngineFolders::clear();
      ASSERT_EQ(outcome(run("2.0", by_ranges)), "Complete");
      c.damage();
      const Tree damaged = installed();
      LogCapture::instance().clear();
      const auto events = run("2.0", by_ranges);
      ASSERT_EQ(outcome(events), "Complete");
      const auto log = core_log();
      if (c.repair_line.empty()) {
        EXPECT_EQ(debug_texts(events),
                  (std::vector<std::string>{"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Complete"}));
        EXPECT_TRUE(has_line_starting(log, "the installed files are not checked: the install manifest is damaged"))
            << ::testing::PrintToString(log);
        EXPECT_EQ(installed(), damaged);
        continue;
      }
      EXPECT_TRUE(std::find(log.begin(), log.end(), c.repair_line) != log.end()) << ::testing::PrintToString(log);
      const std::string kept = c.repair_line.starts_with("repair: 2") ? "reusing 2 of 4 files" : "reusing 3 of 4 files";
      EXPECT_EQ(has_line_starting(log, "range update: " + kept), by_ranges) << ::testing::PrintToString(log);
      EXPECT_EQ(installed(), expected);
      // Mended, the build passes the next start's check.
      LogCapture::instance().clear();
      EXPECT_EQ(debug_texts(run("2.0", by_ranges)),
                (std::vector<std::string>{"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Complete"}));
    }
  }
}

// --verify reads every file: it finds what the quick check cannot (a changed
// byte with size and time put back), and gives a build without a readable
// manifest a new one.
TEST_F(RangeUpdate, VerifyRepairsWhatTheContentShowsAndLeavesAnIntactBuildAsItIs) {
  publish("2.0", kNew);
  const Tree expected = whole_archive_tree(std::nullopt, "2.0");
  const fs::path build = *locations::BUILD_FOLDER();
  const fs::path bank = build / "Quillmoor_Data" / "sounds.bank";
  const auto verify_run = [&](bool by_ranges) {
    Settings settings = default_settings();
    settings.verify = true;
    settings.current_version_url = *url::Url::parse(server().url("/version?body=2.0"));
    settings.download_version_location_format = server().url("/files/%VERSION%.zip");
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), test_options(by_ranges));
    auto events = test::collect_events(receiver, 30s);
    runtime.shutdown();
    return events;
  };
  const std::vector<std::string> current_run = {"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Complete"};
  for (const bool by_ranges : {true, false}) {
    SCOPED_TRACE(by_ranges ? "by ranges" : "whole archive");
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("2.0", by_ranges)), "Complete");

    LogCapture::instance().clear();
    EXPECT_EQ(debug_texts(verify_run(by_ranges)), current_run);
    EXPECT_TRUE(has_line_starting(core_log(), "verify: all 4 files as installed"))
        << ::testing::PrintToString(core_log());

    const auto time = fs::last_write_time(bank);
    {
      std::fstream file(bank, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(10);
      file.put('!');
    }
    fs::last_write_time(bank, time);
    ASSERT_NE(installed(), expected);
    // Size and time as recorded: the start's quick check sees nothing.
    EXPECT_EQ(debug_texts(run("2.0", by_ranges)), current_run);
    LogCapture::instance().clear();
    ASSERT_EQ(outcome(verify_run(by_ranges)), "Complete");
    EXPECT_TRUE(has_line_starting(core_log(), "repair: 1 file missing or changed: Quillmoor_Data/sounds.bank"))
        << ::testing::PrintToString(core_log());
    EXPECT_EQ(has_line_starting(core_log(), "range update: reusing 3 of 4 files"), by_ranges)
        << ::testing::PrintToString(core_log());
    EXPECT_EQ(installed(), expected);

    // A build whose record is gone is installed again, and has one afterwards.
    fs::remove(build / install::kInstallManifestName);
    LogCapture::instance().clear();
    ASSERT_EQ(outcome(verify_run(by_ranges)), "Complete");
    EXPECT_TRUE(has_line_starting(core_log(), "verify: the build has no install manifest"))
        << ::testing::PrintToString(core_log());
    EXPECT_EQ(installed(), expected);
    EXPECT_TRUE(install::read_install_manifest(build));
  }
}

TEST_F(RangeUpdate, TheStagingOfAnotherArchiveIsNotKept) {
  publish("1.0", kOld);
  publish("2.0", kNew);
  const fs::path staging = fs::path(locations::BUILD_FOLDER()->string() + ".range");
  fs::create_directories(staging / "Quillmoor_Data");
  std::ofstream(staging / "Quillmoor_Data" / "level0.txt") << "stale";
  std::ofstream(record_file()) << R"({"address":"https://elsewhere.example/2.0.zip","size":1,"validator":""x""})"
                               << "\n"
                               << R"({"name":"Quillmoor_Data/level0.txt","offset":0})"
                               << "\n";
  LogCapture::instance().clear();
  ASSERT_EQ(outcome(run("2.0", true)), "Complete");
  EXPECT_FALSE(has_line_starting(core_log(), "range update: keeping "));
  EXPECT_EQ(installed().at("Quillmoor_Data/level0.txt").first, "level of 2.0, a little longer\n");
  EXPECT_FALSE(fs::exists(staging));
}

// Declared sizes whose sum passes 2^64 would wrap to nothing and pass the
// disk-space check; saturated, the sum asks for more than any disk holds, on
// both paths, before a byte is written.
TEST_F(RangeUpdate, DeclaredSizesWhoseSumWouldWrapFailTheDiskCheck) {
  constexpr std::uint64_t kHuge = 0x7000'0000'0000'0000;
  publish("wrap", {{"a.bin", "a", kFile, "deflated", 0, false, kHuge},
                   {"b.bin", "b", kFile, "deflated", 0, false, kHuge},
                   {"c.bin", "c", kFile, "deflated", 0, false, 0x2000'0000'0000'0000}});
  for (const bool by_ranges : {false, true}) {
    SCOPED_TRACE(by_ranges ? "by ranges" : "whole archive");
    EngineFolders::clear();
    const auto events = run("wrap", by_ranges);
    const auto* failed = std::get_if<Failed>(&events.back());
    ASSERT_NE(failed, nullptr) << outcome(events);
    EXPECT_EQ(failed->error.kind(), UpdateError::Kind::IoError) << failed->error.debug();
    EXPECT_TRUE(failed->error.message().starts_with("not enough disk space: need 16383 PiB on "))
        << failed->error.message();
    EXPECT_FALSE(fs::exists(*locations::BUILD_FOLDER() / "a.bin"));
  }
}

// A directory that lists more entries than the limit is refused before it is
// read, by the range path before fetching it and by the unpack before libzip's open.
TEST_F(RangeUpdate, ADirectoryListingMoreEntriesThanItsLimitIsRefusedOnBothPaths) {
  publish("1.0", kOld);
  publish("many", kNew, {.zip64 = true, .claimed_entries = zip::kMostCentralEntries + 1});
  for (const bool by_ranges : {false, true}) {
    SCOPED_TRACE(by_ranges ? "by ranges" : "whole archive");
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("1.0", false)), "Complete");
    const Tree before = installed();
    const auto events = run("many", by_ranges);
    const auto* failed = std::get_if<Failed>(&events.back());
    ASSERT_NE(failed, nullptr) << outcome(events);
    EXPECT_EQ(failed->error.kind(), UpdateError::Kind::ZipError) << failed->error.debug();
    EXPECT_EQ(failed->error.message(), "the central directory lists more entries than its limit of 1000000");
    EXPECT_TRUE(installed() == before);
  }
}

// The range path over the archive already at hand, as the server's ranges would bring it.
Expected<std::optional<sources::range::Fallback>, UpdateError> update_from_local_source(const fs::path& archive_path,
                                                                                        const std::string& version) {
  std::ifstream input(archive_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  sources::range::LocalArchive local(std::as_bytes(std::span(bytes.data(), bytes.size())), "the local archive");
  std::vector<std::byte> head;
  const auto keep = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    head.insert(head.end(), piece.begin(), piece.end());
    return {};
  };
  if (auto read = local.read(0, std::min(local.size(), sources::range::kProbeLength), keep); !read)
    return unexpected(std::move(read).error());
  auto channel = make_event_channel();
  Signal stop = make_signal();
  http::RetryBudget budget(0ms);
  const fs::path build_folder = *locations::BUILD_FOLDER();
  const fs::path version_file = *locations::VERSION_FILE();
  return sources::range::update_from_source(local, head, channel.sender, stop.sender,
                                            {build_folder, version_file, version, nullptr, {}, budget, false});
}

// A local source hands over exactly the bytes asked for, from memory or in
// pieces from a file, and refuses a range past the archive's end.
TEST(LocalArchive, ReadsTheBytesAskedForAndNoneOutsideTheArchive) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->write_all(bytes.data(), bytes.size()));
  auto from_file = sources::range::LocalArchive::over_file(*file, "the file");
  ASSERT_TRUE(from_file) << from_file.error().debug();
  sources::range::LocalArchive from_memory(std::as_bytes(std::span(bytes.data(), bytes.size())), "the bytes");
  for (sources::range::LocalArchive* source : {&*from_file, &from_memory}) {
    SCOPED_TRACE(source->address());
    EXPECT_EQ(source->size(), bytes.size());
    std::string read;
    const auto keep = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
      read.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    ASSERT_TRUE(source->read(100, 150000, keep));
    EXPECT_EQ(read, bytes.substr(100, 150000));
    EXPECT_EQ(source->bytes_received(), 150000u);
    const auto outside = source->read(199999, 2, keep);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "damaged archive: bytes 199999+2 lie outside the 200000-byte archive");
    EXPECT_FALSE(source->fallback());
  }
}

// Archives on which the sources once disagreed, and the plain shapes beside
// them: from nothing installed, the ranges from the server and the same bytes
// from a local source install the whole archive's tree, or refuse as it does.
TEST_F(RangeUpdate, BothSourcesInstallWhatTheWholeArchiveInstalls) {
  const struct {
    const char* name;
    Build build;
    Shape shape;
  } cases[] = {
      {"stored and deflated", {kGame, kBank, {"a/stored.txt", "stored\n", kFile, "stored"}, {"a/empty.txt", ""}}, {}},
      {"ZIP64 and data descriptors",
       {kGame, {"a/b.txt", std::string(3000, 'b')}},
       {.zip64 = true, .descriptors = true}},
      {"a link and folders", {kGame, {"dir/", "", 040755}, {"dir/link", "../Quillmoor.exe", kLink}}, {}},
      {"nothing but a folder", {{"dir/", "", 040755}}, {}},
      // libzip will not open it (method 99 needs its AES extra field): one refusal, libzip's own, on every path.
      {"a name ending in a dot component", {kGame, {"back/slash.txt/.", "x", kFile, "stored"}}, {}},
      {"method 99 without its extra field", {kGame, {"a.bin", "a", kFile, "stored", 0, false, std::nullopt, 99}}, {}},
  };
  const auto installed_or_nothing = [] { return fs::exists(*locations::BUILD_FOLDER()) ? installed() : Tree{}; };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "sources" + std::to_string(++index);
    publish(version, c.build, c.shape);
    EngineFolders::clear();
    const std::string whole = outcome(run(version, false));
    const Tree expected = installed_or_nothing();
    EngineFolders::clear();
    EXPECT_EQ(outcome(run(version, true)), whole);
    EXPECT_EQ(installed_or_nothing(), expected);
    EngineFolders::clear();
    auto local = update_from_local_source(archive_of(version), version);
    if (whole == "Complete") {
      ASSERT_TRUE(local) << local.error().debug();
      EXPECT_FALSE(local->has_value()) << (*local)->reason;
    } else {
      ASSERT_FALSE(local) << "the local source installed what the whole archive refused: " << whole;
      EXPECT_EQ(debug_text(Failed{local.error()}), whole);
    }
    EXPECT_EQ(installed_or_nothing(), expected);
  }
}

// Spans of `length` bytes, `count` of them, `apart` bytes from one start to the next, from `first`.
std::vector<sources::range::FetchSpan> spans_of(std::size_t count, std::uint64_t first, std::uint64_t length,
                                                std::uint64_t apart) {
  std::vector<sources::range::FetchSpan> spans;
  for (std::size_t i = 0; i < count; ++i) spans.push_back({first + i * apart, first + i * apart + length, {}});
  return spans;
}

TEST(FetchBudget, ManyRequestsOrMostOfTheArchiveTakeTheWholeArchive) {
  const std::vector<std::byte> head(65536);
  const std::vector<std::byte> tail(65536);
  constexpr std::uint64_t kArchive = 100'000'000;
  const sources::range::BytesAtHand at_hand{head, tail, kArchive - tail.size()};
  const struct {
    const char* name;
    std::vector<sources::range::FetchSpan> spans;
    std::optional<std::string> reason;
  } cases[] = {
      {"nothing to fetch", {}, std::nullopt},
      {"1000 requests", spans_of(1000, 100'000, 10, 70'000), std::nullopt},
      {"1001 requests", spans_of(1001, 100'000, 10, 70'000),
       "fetching by ranges would take 1001 requests, more than 1000"},
      {"1001 spans within the first range cost no request", spans_of(1001, 0, 10, 64), std::nullopt},
      {"1001 spans within the tail cost no request", spans_of(1001, kArchive - 65'000, 10, 64), std::nullopt},
      {"80 % of the archive in two requests", spans_of(2, 65536, 40'000'000, 40'000'000), std::nullopt},
      {"80.1 % of the archive in two requests", spans_of(2, 65536, 40'050'000, 40'050'000),
       "fetching by ranges would take 80.1 % of the archive, more than 80 %"},
      {"the whole archive in one request", spans_of(1, 0, kArchive, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sources::range::reason_for_whole_archive(c.spans, at_hand, kArchive), c.reason);
  }
}

// The worker sees every byte in order, with each step in its place, however
// far the receiving side runs ahead of it (here past the queue's bound).
TEST(FetchWorker, ConsumesEveryPieceInOrderWithTheStepsBetween) {
  std::vector<std::byte> seen;
  std::vector<std::size_t> steps_at;
  sources::range::FetchWorker worker([&](std::span<const std::byte> bytes) -> Expected<void, UpdateError> {
    seen.insert(seen.end(), bytes.begin(), bytes.end());
    return {};
  });
  std::vector<std::byte> sent;
  std::vector<std::byte> piece(16 << 10);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      for (std::size_t at = 0; at < piece.size(); ++at) piece[at] = static_cast<std::byte>((at * 7 + i + round) & 0xff);
      sent.insert(sent.end(), piece.begin(), piece.end());
      ASSERT_TRUE(worker.hand_over(piece));
    }
    ASSERT_TRUE(worker.then([&]() -> Expected<void, UpdateError> {
      steps_at.push_back(seen.size());
      return {};
    }));
  }
  ASSERT_TRUE(worker.drain());
  EXPECT_TRUE(seen == sent);
  EXPECT_EQ(steps_at, (std::vector<std::size_t>{sent.size() / 3, sent.size() / 3 * 2, sent.size()}));
}

// The worker's first failure ends its work and comes back to the receiving
// side, at a later hand-over and from drain, and nothing after it is consumed.
TEST(FetchWorker, TheFirstFailureOnTheWorkerEndsTheTransfer) {
  std::size_t consumed = 0;
  sources::range::FetchWorker worker([&](std::span<const std::byte> bytes) -> Expected<void, UpdateError> {
    consumed += bytes.size();
    if (consumed >= (1 << 20)) return unexpected(UpdateError::io(std::make_error_code(std::errc::no_space_on_device)));
    return {};
  });
  const std::vector<std::byte> piece(64 << 10);
  Expected<void, UpdateError> handed;
  int pieces = 0;
  while ((handed = worker.hand_over(piece)) && pieces < 10'000) ++pieces;
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().kind(), UpdateError::Kind::IoError);
  const auto drained = worker.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(consumed, std::size_t{1} << 20);
  EXPECT_FALSE(worker.then([]() -> Expected<void, UpdateError> { return {}; }));
}

// A first install asks for nearly every byte, in one request: it stays on the
// range path, which inflates as the bytes arrive and can resume in a later run.
TEST_F(RangeUpdate, AFirstInstallFetchesItsEntriesInOneRequest) {
  const Entry music{"Quillmoor_Data/music.bank", "", kFile, "stored", 600000};
  const Build build = {kGame, kBank, music, {"readme.txt", "hello\n"}};
  publish("first", build);
  const Tree expected = whole_archive_tree(std::nullopt, "first");
  LogCapture::instance().clear();
  const auto requests_before = server().requests().size();
  ASSERT_EQ(outcome(run("first", true)), "Complete");
  EXPECT_FALSE(has_line_starting(core_log(), "whole-archive update:")) << ::testing::PrintToString(core_log());
  EXPECT_TRUE(has_line_starting(core_log(), "range update: reusing 0 of 4 files"));
  EXPECT_EQ(installed(), expected);
  EXPECT_FALSE(fs::exists(fs::path(locations::BUILD_FOLDER()->string() + ".range")));
  // The first range and the tail, then one range for every entry.
  std::size_t archive_requests = 0;
  const auto all = server().requests();
  for (auto at = all.begin() + static_cast<std::ptrdiff_t>(requests_before); at != all.end(); ++at)
    if (at->path == "/files/first.zip") ++archive_requests;
  EXPECT_EQ(archive_requests, 3u);
}

// The retry pauses of one update come out of one budget, whichever request
// fails: a server that fails every other request cannot stretch the update
// by a pause per range. Once spent, the next failure is final.
TEST_F(RangeUpdate, RetryPausesOfAllTheRangesShareOneBudget) {
  // Three changed entries, each between large unchanged ones: three ranges after the first range and the tail.
  const auto bank = [](int i) { return Entry{"Quillmoor_Data/bank" + std::to_string(i), "", kFile, "stored", 100000}; };
  const auto level = [](int i, const std::string& text) { return Entry{"level" + std::to_string(i) + ".txt", text}; };
  const auto build_with = [&](const std::string& one, const std::string& two, const std::string& three) {
    return Build{kGame, bank(0), level(1, one), bank(1), level(2, two), bank(2), level(3, three), bank(3)};
  };
  // Every other request of the archive fails with 503 and Retry-After: 1, capped to 50 ms.
  const nlohmann::json every_other = {
      {"status", "503"}, {"retry_after", "1"}, {"fault_every", "2"}, {"fault_body", "busy"}};
  nlohmann::json then_changed = every_other;
  then_changed["then_file"] = "budget-changed.zip";
  then_changed["then_after"] = "4";
  const struct {
    const char* name;
    nlohmann::json route;
    std::chrono::milliseconds budget;
    const char* outcome;
    int pauses;                 // retry pauses taken
    const char* final_failure;  // the request whose failure the budget made final
  } cases[] = {
      // The tail and each entry's range fail once: four pauses of 50 ms.
      {"a budget for every pause", every_other, 10s, "Complete", 4, ""},
      {"a budget for two pauses", every_other, 120ms, "Failed", 2, "a range of the archive"},
      // Two pauses by ranges (the tail, the first entry); then the archive
      // changes on the server, and the whole-archive download has nothing left.
      {"the whole-archive download draws on the same budget", then_changed, 120ms, "Failed", 2,
       "the archive's download"},
  };
  publish("budget-old", build_with("one", "two", "three"));
  publish("budget-changed", build_with("uno", "dos", "tres"));
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "budget" + std::to_string(++index);
    publish(version, build_with("ONE", "TWO", "THREE"));
    server().set_routes(nlohmann::json{{"/files/" + version + ".zip", c.route}}.dump());
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("budget-old", false)), "Complete");
    LogCapture::instance().clear();
    UpdateOptions options = test_options(true);
    options.network.retry.tries = 10;
    options.network.retry.retry_after_cap = 50ms;
    options.network.retry.update_wait_budget = c.budget;
    const auto events = run(version, options);
    EXPECT_TRUE(outcome(events).starts_with(c.outcome)) << outcome(events);
    const auto log = core_log();
    const auto pauses = std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find("of the retry rule in 50 ms") != std::string::npos;
    });
    EXPECT_EQ(pauses, c.pauses) << ::testing::PrintToString(log);
    if (*c.final_failure) {
      const std::string final_line = std::string(c.final_failure) + " failed (";
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.starts_with(final_line) &&
               line.ends_with(
                   "not tried again: a pause of 50 ms is more than the 20 ms left of the update's retry budget");
      })) << ::testing::PrintToString(log);
    }
  }
  server().set_routes("{}");
}

// The player's saves and settings, named by the new build's keep patterns,
// survive every update on both sources: the player's copy wins over the
// archive's, an archive file the player has no copy of is installed, a file
// no pattern names goes, and neither the start's check nor --verify treats a
// kept file as damage.
TEST_F(RangeUpdate, ThePlayersKeptFilesSurviveUpdatesOnBothSources) {
  const Entry keep{".quillmoor-keep", "# the player's own\nsaves/\n*.ini\n../escape\n"};
  publish("1.0", {kGame, kBank, {"settings.ini", "defaults of 1.0\n"}, {"Quillmoor_Data/level0.txt", "level 1\n"}});
  publish("2.0", {kGame,
                  kBank,
                  {"settings.ini", "defaults of 2.0\n"},
                  {"display.ini", "display of 2.0\n"},
                  {"Quillmoor_Data/level0.txt", "level 2\n"},
                  keep});
  const fs::path build = *locations::BUILD_FOLDER();
  std::optional<Tree> by_the_other_source;
  for (const bool by_ranges : {true, false}) {
    SCOPED_TRACE(by_ranges ? "by ranges" : "whole archive");
    // A first install has nothing of the player's to carry.
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("2.0", by_ranges)), "Complete");
    EngineFolders::clear();
    ASSERT_EQ(outcome(run("1.0", by_ranges)), "Complete");
    write_file(build / "saves" / "slot1.sav", "slot one");
    write_file(build / "saves" / "deep" / "slot2.sav", "slot two");
    write_file(build / "settings.ini", "the player's settings\n");
    write_file(build / "crash.log", "nobody keeps this");
    const auto settings_time = fs::last_write_time(build / "settings.ini");

    LogCapture::instance().clear();
    ASSERT_EQ(outcome(run("2.0", by_ranges)), "Complete");
    const Tree tree = installed();
    EXPECT_EQ(tree.at("saves/slot1.sav").first, "slot one");
    EXPECT_EQ(tree.at("saves/deep/slot2.sav").first, "slot two");
    EXPECT_EQ(tree.at("settings.ini").first, "the player's settings\n");
    EXPECT_EQ(fs::last_write_time(build / "settings.ini"), settings_time);
    EXPECT_EQ(tree.at("display.ini").first, "display of 2.0\n");
    EXPECT_EQ(tree.at("Quillmoor_Data/level0.txt").first, "level 2\n");
    EXPECT_FALSE(tree.contains("crash.log"));
    const auto log = LogCapture::instance().records();
    const auto logged = [&](spdlog::level::level_enum level, const std::string& start) {
      return std::any_of(log.begin(), log.end(),
                         [&](const auto& record) { return record.level == level && record.text.starts_with(start); });
    };
    EXPECT_TRUE(logged(spdlog::level::warn,
                       "kept files: the pattern \"../escape\" is ignored: it climbs out of the build (\"..\")"));
    EXPECT_TRUE(logged(spdlog::level::info, "kept files: 3 of the player's files carried into the new build: "));
    EXPECT_EQ(has_line_starting(core_log(), "range update: reusing"), by_ranges);
    if (by_the_other_source) EXPECT_EQ(tree, *by_the_other_source);
    by_the_other_source = tree;

    // Not in the record: the game changing them is no damage to mend.
    auto record = install::read_install_manifest(build);
    ASSERT_TRUE(record) << record.error();
    for (const auto& file : record->files)
      EXPECT_TRUE(file.path != "settings.ini" && file.path != "display.ini" && !file.path.starts_with("saves/"))
          << file.path;
    write_file(build / "saves" / "slot1.sav", "slot one, played on");
    write_file(build / "display.ini", "the player's display\n");
    const std::vector<std::string> current_run = {"UpdateStatus(CheckVersion)", "UpdateProgress(0)", "Complete"};
    EXPECT_EQ(debug_texts(run("2.0", by_ranges)), current_run);
    Settings settings = default_settings();
    settings.verify = true;
    settings.current_version_url = *url::Url::parse(server().url("/version?body=2.0"));
    settings.download_version_location_format = server().url("/files/%VERSION%.zip");
    {
      Runtime runtime(2);
      test::CancelSwitch cancel;
      EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), test_options(by_ranges));
      EXPECT_EQ(debug_texts(test::collect_events(receiver, 30s)), current_run);
      runtime.shutdown();
    }
    // A forced install keeps them as well.
    ASSERT_EQ(outcome(run("2.0", test_options(by_ranges), true)), "Complete");
    EXPECT_EQ(read_file(build / "saves" / "slot1.sav"), "slot one, played on");
    EXPECT_EQ(read_file(build / "display.ini"), "the player's display\n");
    // The next build's patterns decide: one without a keep file carries nothing.
    ASSERT_EQ(outcome(run("1.0", by_ranges)), "Complete");
    EXPECT_FALSE(fs::exists(build / "saves"));
    EXPECT_EQ(read_file(build / "settings.ini"), "defaults of 1.0\n");
  }
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
