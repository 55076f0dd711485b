// Runs Debian's nginx (POSIX processes) and the engine with its data folder under XDG_DATA_HOME.
#ifndef _WIN32  // whole file

// The example nginx site of serve/nginx, served by nginx itself over HTTPS:
// the headers a studio's server must send for what scripts/publish-build
// writes, and a release then a rollback installed through it by the engine.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_support.h"
#include "file_contents.h"
#include "http_probe.h"
#include "nginx_server.h"
#include "paths.h"
#include "quillmoor/locations.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/version_prefetch.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EngineFolders;
using test::launch_marker;
using test::NginxServer;
using test::noise;
using test::ProbedAnswer;
using test::read_file;
using test::write_file;

const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

constexpr const char* kVersionPath = "/WindowsPlayer_version.config.json";
constexpr const char* kArchivePathFormat = "/builds/StandaloneWindows/%VERSION%/Quillmoor.zip";
constexpr const char* kShortLifetime = "public, max-age=60";
constexpr const char* kLongLifetime = "public, max-age=31536000, immutable, no-transform";
// What a browser or a CDN asks for; the answer must still be the stored bytes.
const std::string kAcceptCompression = "Accept-Encoding: gzip, deflate, br";

std::string archive_path(const std::string& version) {
  return "/builds/StandaloneWindows/" + version + "/Quillmoor.zip";
}

class NginxSite : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineFolders::clear();
    fs::remove(launch_marker());
    nginx_.emplace();
  }
  void TearDown() override { nginx_.reset(); }

  NginxServer& nginx() { return *nginx_; }

  // A game build whose game records `version` when it starts, and a data file of its own.
  fs::path make_game_build(const std::string& version) {
    const fs::path folder = EngineFolders::root() / "game-builds" / version;
    fs::remove_all(folder);
    write_file(folder / "Quillmoor.exe",
               "#!/bin/sh\nprintf '%s' '" + version + "' > '" + launch_marker().string() + "'\n");
    fs::permissions(folder / "Quillmoor.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    write_file(folder / "Quillmoor_Data" / "level0.txt", "level of " + version + "\n");
    write_file(folder / "Quillmoor_Data" / "sounds.bank", noise(150000, static_cast<unsigned>(version.size()) + 7));
    return folder;
  }

  // Publishes a build of `version` into the served folder with the studio's
  // script, signed with `secret_key` when one is given (numbered `build_number`
  // when one is given); `built_as` names the version whose build it is, when
  // an older build comes back under a new version.
  void publish(const std::string& version, const fs::path& secret_key = {}, const std::string& build_number = {},
               const std::string& built_as = {}) {
    std::vector<std::string> command = {"/bin/bash", (test::source_dir() / "scripts" / "publish-build").string()};
    if (!secret_key.empty()) command.insert(command.end(), {"--sign-key", secret_key.string()});
    if (!build_number.empty()) command.insert(command.end(), {"--build-number", build_number});
    command.insert(command.end(), {make_game_build(built_as.empty() ? version : built_as).string(), version,
                                   nginx().served_root().string()});
    const auto result = test::run_child(command, {path_variable()});
    ASSERT_EQ(result.exit_status, 0) << result.output;
  }

  static std::string path_variable() {
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
  }

  // A studio's key pair made with scripts/make-signing-key; returns the public key line.
  std::string make_signing_key(const fs::path& secret_key) {
    fs::remove(secret_key);
    fs::remove(fs::path(secret_key).replace_extension(".pub"));
    const auto result = test::run_child({"/bin/bash", (test::source_dir() / "scripts" / "make-signing-key").string(),
                                         "--no-password", secret_key.string()},
                                        {path_variable()});
    EXPECT_EQ(result.exit_status, 0) << result.output;
    std::string line = result.output;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  std::string published_archive(const std::string& version) {
    return read_file(nginx().served_root() / archive_path(version).substr(1));
  }

  ProbedAnswer get(const std::string& path, std::vector<std::string> headers = {},
                   test::HttpVersion version = test::HttpVersion::Http2) {
    headers.push_back(kAcceptCompression);
    return test::probe_get(nginx().url(path), headers, nginx().ca_file(), version);
  }

  // One update run of the engine against the served site, trusting nginx's certificate.
  std::vector<UpdateEvent> run_update(const std::vector<std::string>& signing_keys = {}) {
    Settings settings = default_settings();
    settings.current_version_url = *url::Url::parse(nginx().url(kVersionPath));
    settings.download_version_location_format = nginx().url(kArchivePathFormat);
    UpdateOptions options;
    options.network.ca_file = nginx().ca_file();
    options.signing_keys = signing_keys;
    fs::remove(launch_marker());
    Runtime runtime(2);
    // The document's GET started ahead, as the launcher starts it while its window opens.
    options.version_prefetch = VersionPrefetch::start(runtime, settings.current_version_url.href(), options.network);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    return test::collect_events(receiver, 30s);
  }

  // The version whose game was started, once it has started.
  std::string started_game() {
    test::wait_until([] { return !read_file(launch_marker()).empty(); }, 5s);
    return read_file(launch_marker());
  }

  // `version` installed, the build of `built_as` (the same unless an older build came back under a new version).
  void expect_installed(const std::string& version, std::string built_as = {}) {
    if (built_as.empty()) built_as = version;
    const fs::path build = *locations::BUILD_FOLDER();
    EXPECT_EQ(read_file(*locations::VERSION_FILE()), version);
    EXPECT_EQ(read_file(build / "Quillmoor_Data" / "level0.txt"), "level of " + built_as + "\n");
    EXPECT_EQ(read_file(build / "Quillmoor_Data" / "sounds.bank"),
              noise(150000, static_cast<unsigned>(built_as.size()) + 7));
    EXPECT_EQ(started_game(), built_as);
  }

  // How many times nginx has answered a GET for `path` so far.
  int served_count(const std::string& path) {
    const std::string log = nginx().access_log();
    const std::string request = "GET " + path + " ";
    int count = 0;
    for (auto at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
    return count;
  }
  // Body bytes nginx sent for `path`, over every request.
  std::uint64_t bytes_served(const std::string& path) {
    std::istringstream log(nginx().access_log());
    std::uint64_t total = 0;
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      std::string method, served_path, protocol, status;
      std::uint64_t bytes = 0;
      if (fields >> method >> served_path >> protocol >> status >> bytes && served_path == path) total += bytes;
    }
    return total;
  }
  // nginx logs a request just after its answer went out: give the line a moment.
  void expect_served(const std::string& path, int times) {
    test::wait_until([&] { return served_count(path) >= times; }, 2s);
    EXPECT_EQ(served_count(path), times) << path << " in:\n" << nginx().access_log();
  }

  std::optional<NginxServer> nginx_;
};

// The answers' headers in both versions of HTTP a client may speak.
class NginxSiteAnswers : public NginxSite, public ::testing::WithParamInterface<test::HttpVersion> {
 protected:
  ProbedAnswer get(const std::string& path, std::vector<std::string> headers = {}) {
    auto answer = NginxSite::get(path, std::move(headers), GetParam());
    EXPECT_EQ(answer.http_version,
              GetParam() == test::HttpVersion::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    return answer;
  }
};

INSTANTIATE_TEST_SUITE_P(Protocol, NginxSiteAnswers,
                         ::testing::Values(test::HttpVersion::Http1_1, test::HttpVersion::Http2),
                         [](const auto& info) { return info.param == test::HttpVersion::Http2 ? "Http2" : "Http1_1"; });

bool completed(const std::vector<UpdateEvent>& events) {
  return !events.empty() && std::holds_alternative<Complete>(events.back());
}

std::string last_event(const std::vector<UpdateEvent>& events) {
  return events.empty() ? "no event" : debug_text(events.back());
}

TEST_P(NginxSiteAnswers, ArchiveIsTheStoredFileUncompressedWithByteRangesAndALongLifetime) {
  publish("1.0");
  const std::string archive = published_archive("1.0");
  ASSERT_GT(archive.size(), 100000u);

  const auto answer = get(archive_path("1.0"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-encoding"), std::nullopt);
  EXPECT_TRUE(answer.body == archive) << "the body differs from the published archive";
  EXPECT_EQ(answer.header("content-length"), std::to_string(archive.size()));
  EXPECT_EQ(answer.header("content-type"), "application/zip");
  EXPECT_EQ(answer.header("accept-ranges"), "bytes");
  EXPECT_EQ(answer.header("cache-control"), kLongLifetime);
  // The validators a resumed download sends back in If-Range.
  EXPECT_TRUE(answer.header("etag").has_value());
  EXPECT_TRUE(answer.header("last-modified").has_value());
}

TEST_P(NginxSiteAnswers, RangeOfTheArchiveIsAPartialAnswerWhileTheValidatorMatches) {
  publish("1.0");
  const std::string archive = published_archive("1.0");
  const std::string size = std::to_string(archive.size());
  const auto whole = get(archive_path("1.0"));
  const std::string etag = whole.header("etag").value_or("");
  const std::string last_modified = whole.header("last-modified").value_or("");

  const struct {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string content_range;  // empty: none
    std::string body;
  } cases[] = {
      {"middle", {"Range: bytes=100-199"}, 206, "bytes 100-199/" + size, archive.substr(100, 100)},
      {"from an offset to the end",
       {"Range: bytes=" + std::to_string(archive.size() - 1000) + "-"},
       206,
       "bytes " + std::to_string(archive.size() - 1000) + "-" + std::to_string(archive.size() - 1) + "/" + size,
       archive.substr(archive.size() - 1000)},
      {"suffix",
       {"Range: bytes=-16"},
       206,
       "bytes " + std::to_string(archive.size() - 16) + "-" + std::to_string(archive.size() - 1) + "/" + size,
       archive.substr(archive.size() - 16)},
      {"past the end", {"Range: bytes=" + size + "-"}, 416, "bytes */" + size, std::string()},
      {"if-range with the current etag",
       {"Range: bytes=0-9", "If-Range: " + etag},
       206,
       "bytes 0-9/" + size,
       archive.substr(0, 10)},
      {"if-range with the current date",
       {"Range: bytes=0-9", "If-Range: " + last_modified},
       206,
       "bytes 0-9/" + size,
       archive.substr(0, 10)},
      {"if-range with another etag", {"Range: bytes=0-9", "If-Range: \"other-build\""}, 200, "", archive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(archive_path("1.0"), c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("content-encoding"), std::nullopt);
    EXPECT_EQ(answer.header("content-range").value_or(""), c.content_range);
    if (c.status != 416) EXPECT_TRUE(answer.body == c.body) << "body of " << answer.body.size() << " bytes";
  }
}

TEST_P(NginxSiteAnswers, VersionDocumentIsTheExactTextWithAShortLifetime) {
  publish("1.0 beta");
  const auto answer = get(kVersionPath);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "1.0 beta");
  EXPECT_EQ(answer.header("content-encoding"), std::nullopt);
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.header("cache-control"), kShortLifetime);
}

TEST_P(NginxSiteAnswers, OnlyPublishedFilesAreServedAndAMissingArchiveIsNotCachedForAYear) {
  publish("1.0");
  // What publish-build leaves while it writes, beside the final names.
  write_file(nginx().served_root() / ".WindowsPlayer_version.config.json.Ab12Cd", "2.0");
  write_file(nginx().served_root() / "builds/StandaloneWindows/1.0/.Quillmoor.zip.Ab12Cd", "half an archive");
  const struct {
    const char* path;
    long status;
  } cases[] = {
      {"/.WindowsPlayer_version.config.json.Ab12Cd", 404},
      {"/builds/StandaloneWindows/1.0/.Quillmoor.zip.Ab12Cd", 404},
      // Named by a version document that went up before its archive.
      {"/builds/StandaloneWindows/2.0/Quillmoor.zip", 404},
      {"/", 404},
      {"/index.html", 404},
      // No folder listings.
      {"/builds/", 403},
      {"/builds/StandaloneWindows/1.0/", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = get(c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("cache-control"), std::nullopt);
  }
}

TEST_P(NginxSiteAnswers, LauncherReleaseIsServedAsPublishedWithItsLifetimes) {
  const fs::path launcher = QUILLMOOR_NEXT_LAUNCHER_BINARY;
  const auto published = test::run_child({"/bin/bash", (test::source_dir() / "scripts" / "publish-launcher").string(),
                                          launcher.string(), "0.2.0", nginx().served_root().string()},
                                         {path_variable()});
  ASSERT_EQ(published.exit_status, 0) << published.output;
  write_file(nginx().served_root() / "launcher/Linux/0.2.0/.quillmoor-launcher.Ab12Cd", "half a launcher");

  const auto version = get("/launcher/Linux/version.txt");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "0.2.0");
  EXPECT_EQ(version.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(version.header("cache-control"), kShortLifetime);

  const auto program = get("/launcher/Linux/0.2.0/quillmoor-launcher");
  EXPECT_EQ(program.status, 200);
  EXPECT_TRUE(program.body == read_file(launcher)) << "body of " << program.body.size() << " bytes";
  EXPECT_EQ(program.header("content-encoding"), std::nullopt);
  EXPECT_EQ(program.header("cache-control"), kLongLifetime);

  for (const char* path : {"/launcher/Linux/0.2.0/.quillmoor-launcher.Ab12Cd", "/launcher/Windows/version.txt"}) {
    SCOPED_TRACE(path);
    const auto answer = get(path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.header("cache-control"), std::nullopt);
  }
}

TEST_F(NginxSite, EngineInstallsAReleaseThenTheRollbackOverHttps) {
  publish("1.0");
  publish("2.0");

  auto events = run_update();
  ASSERT_TRUE(completed(events)) << last_event(events);
  expect_installed("2.0");
  // By byte ranges: the first range, the end record's tail, and what neither held.
  test::wait_until([&] { return bytes_served(archive_path("2.0")) >= published_archive("2.0").size(); }, 2s);
  const int requests_of_2 = served_count(archive_path("2.0"));
  EXPECT_LE(requests_of_2, 3) << nginx().access_log();
  EXPECT_LE(bytes_served(archive_path("2.0")), published_archive("2.0").size() + 64 * 1024) << nginx().access_log();

  // The rollback: the previous version's text published again, written beside
  // the document and renamed over it; the archives stay as they are.
  write_file(nginx().served_root() / ".WindowsPlayer_version.config.json.rollback", "1.0");
  fs::rename(nginx().served_root() / ".WindowsPlayer_version.config.json.rollback",
             nginx().served_root() / "WindowsPlayer_version.config.json");
  events = run_update();
  ASSERT_TRUE(completed(events)) << last_event(events);
  expect_installed("1.0");
  // Only level0.txt differs between the two builds (sounds.bank differs too: a new noise seed).
  test::wait_until([&] { return served_count(archive_path("1.0")) >= 2; }, 2s);
  const int requests_of_1 = served_count(archive_path("1.0"));
  EXPECT_LE(requests_of_1, 3) << nginx().access_log();

  // Rolled back and current: the next start only reads the document.
  events = run_update();
  ASSERT_TRUE(completed(events)) << last_event(events);
  EXPECT_EQ(started_game(), "1.0");
  expect_served(kVersionPath, 3);
  expect_served(archive_path("1.0"), requests_of_1);
  expect_served(archive_path("2.0"), requests_of_2);
}

TEST_F(NginxSite, SignedReleaseAndItsRollbackInstallThroughTheSite) {
  const fs::path secret_key = EngineFolders::root() / "studio.key";
  const std::string public_key = make_signing_key(secret_key);
  publish("1.0", secret_key, "20261201000000");
  publish("2.0", secret_key, "20261202000000");

  auto events = run_update({public_key});
  ASSERT_TRUE(completed(events)) << last_event(events);
  expect_installed("2.0");
  for (const char* suffix : {".manifest", ".manifest.minisig"}) expect_served(archive_path("2.0") + suffix, 1);
  // The archive by byte ranges: no byte of it twice beyond the first range and the tail.
  test::wait_until([&] { return bytes_served(archive_path("2.0")) >= published_archive("2.0").size(); }, 2s);
  EXPECT_LE(bytes_served(archive_path("2.0")), published_archive("2.0").size() + 64 * 1024) << nginx().access_log();

  // The previous version's text published again names an older build: refused before its archive is asked for.
  write_file(nginx().served_root() / ".WindowsPlayer_version.config.json.rollback", "1.0");
  fs::rename(nginx().served_root() / ".WindowsPlayer_version.config.json.rollback",
             nginx().served_root() / "WindowsPlayer_version.config.json");
  events = run_update({public_key});
  ASSERT_TRUE(std::holds_alternative<Failed>(events.back())) << last_event(events);
  EXPECT_EQ(std::get<Failed>(events.back()).error.message(),
            "the server offers build 20261201000000, older than the installed build 20261202000000");
  EXPECT_EQ(read_file(*locations::VERSION_FILE()), "2.0");
  expect_served(archive_path("1.0") + ".manifest.minisig", 1);
  expect_served(archive_path("1.0"), 0);

  // A signed rollback: the previous build published again under a new version, and so a new number.
  publish("1.0-again", secret_key, "20261203000000", "1.0");
  events = run_update({public_key});
  ASSERT_TRUE(completed(events)) << last_event(events);
  expect_installed("1.0-again", "1.0");
}

// A test may stop the server in the middle of a transfer and start it again.
TEST_F(NginxSite, StoppedServerStartsAgainOnItsAddress) {
  publish("1.0");
  const std::string address = nginx().url(kVersionPath);
  nginx().stop();
  EXPECT_THROW(test::probe_get(address, {}, nginx().ca_file()), std::runtime_error);
  nginx().start();
  EXPECT_EQ(nginx().url(kVersionPath), address);
  EXPECT_EQ(test::probe_get(address, {}, nginx().ca_file()).body, "1.0");
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
