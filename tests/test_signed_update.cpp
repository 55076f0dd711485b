// Signed builds through the whole engine: folders published by
// scripts/publish-build with keys from scripts/make-signing-key, served by the
// loopback test server, then altered the way a stolen server account would.
// Needs the test server (POSIX processes) and the minisign tool.
#ifndef _WIN32  // whole file

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "engine_support.h"
#include "file_contents.h"
#include "paths.h"
#include "platform/sha256.h"
#include "quillmoor/locations.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "signing/build_manifest.h"
#include "signing/minisign.h"
#include "test_server.h"
#include "tree_snapshot.h"
#include "update/install/install_manifest.h"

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

const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

fs::path keys_folder() { return EngineFolders::root() / "keys"; }
fs::path served() { return EngineFolders::root() / "served"; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void run_script(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A game that leaves a mark when it starts.
void write_game(const fs::path& path) {
  write_file(path, "#!/bin/sh\nprintf started > '" + launch_marker().string() + "'\n");
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// The game build a studio publishes; `level` is the content of one of its files.
fs::path make_game_build(const std::string& name, const std::string& level) {
  const fs::path folder = EngineFolders::root() / "game-builds" / name;
  fs::remove_all(folder);
  write_game(folder / "Quillmoor.exe");
  write_file(folder / "data" / "level1.txt", level);
  write_file(folder / "data" / "music" / "moor.ogg", std::string(50000, 'm'));
  return folder;
}

fs::path secret_key(const std::string& name) { return keys_folder() / (name + ".key"); }
std::string public_key(const std::string& name) {
  std::string text = read_file(keys_folder() / (name + ".pub"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// A published site below the served folder: version document and build folder.
struct Site {
  fs::path folder;
  std::string name;
  fs::path version_folder(const std::string& version) const { return folder / "builds/StandaloneWindows" / version; }
  fs::path archive(const std::string& version = "2.0") const { return version_folder(version) / "Quillmoor.zip"; }
  fs::path manifest(const std::string& version = "2.0") const { return archive(version).string() + ".manifest"; }
  fs::path signature(const std::string& version = "2.0") const { return manifest(version).string() + ".minisig"; }
};

void publish(const Site& site, const fs::path& build, const std::string& version, const std::optional<std::string>& key,
             std::optional<std::uint64_t> build_number = std::nullopt, const std::vector<std::string>& keep = {}) {
  std::string command = quoted(test::source_dir() / "scripts/publish-build");
  if (key) command += " --sign-key " + quoted(secret_key(*key));
  if (build_number) command += " --build-number " + std::to_string(*build_number);
  for (const auto& pattern : keep) command += " --keep '" + pattern + "'";
  run_script(command + " " + quoted(build) + " '" + version + "' " + quoted(site.folder));
}

void sign(const Site& site, const std::string& key) {
  run_script("minisign -S -s " + quoted(secret_key(key)) + " -m " + quoted(site.manifest()) + " -x " +
             quoted(site.signature()) + " -t 'version:2.0'");
}

void replace_in_file(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  const auto at = text.find(from);
  ASSERT_TRUE(!from.empty() && at != std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_file(path, text);
}

std::string sha256_hex_of(const std::string& content) {
  auto hash = platform::Sha256::create();
  hash->update(std::as_bytes(std::span(content)));
  return signing::digest_text(*hash->finish());
}

constexpr std::uint32_t kUnixFolder = 0040755;
constexpr std::uint32_t kUnixReadableFile = 0100644;

// Rewrites the Unix mode (kind and bits) that the archive's central directory
// gives entry `name`, as a hostile server may: no signature covers it.
void set_directory_mode(const fs::path& archive, const std::string& name, std::uint32_t unix_mode) {
  std::string bytes = read_file(archive);
  const std::string central_header("PK\x01\x02", 4);
  for (auto at = bytes.find(central_header); at != std::string::npos; at = bytes.find(central_header, at + 4)) {
    const auto byte = [&](std::size_t offset) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + offset]));
    };
    const std::size_t name_length = byte(28) | byte(29) << 8;
    if (name_length != name.size() || bytes.compare(at + 46, name_length, name) != 0) continue;
    const std::uint32_t external_attributes = unix_mode << 16;
    for (std::size_t i = 0; i < 4; ++i) bytes[at + 38 + i] = static_cast<char>(external_attributes >> (8 * i) & 0xff);
    write_file(archive, bytes);
    return;
  }
  FAIL() << name << " has no central directory record in " << archive;
}

// The studio's manifest for the archive as it now lies on the server, signed:
// the whole-archive path hashes the archive before the unpack, so only an
// archive the studio signed reaches its entries there.
void sign_archive_as_served(const Site& site) {
  auto manifest = nlohmann::json::parse(read_file(site.manifest()));
  const std::string archive = read_file(site.archive());
  manifest["archive"]["size"] = archive.size();
  manifest["archive"]["sha256"] = sha256_hex_of(archive);
  write_file(site.manifest(), manifest.dump(1));
  sign(site, "studio");
}

struct SignedCase {
  const char* name;
  std::vector<std::string> configured_keys;  // key names; none: the launcher has no key
  // Publishes version "2.0" into the site, altered as the case wants.
  std::function<void(const Site&)> publish_site;
  std::optional<std::string> failure;  // the message the run fails with (a regular expression); none: it installs
  bool archive_fetched = false;        // when it fails: whether the archive was requested at all
  bool range_updates = true;           // false: the whole-archive path, as with ranges turned off
  std::optional<std::uint64_t> installed_build_number;  // the installed build's, as its install manifest records it
};

class SignedUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(keys_folder());
    for (const char* name : {"studio", "second", "other"})
      run_script(quoted(test::source_dir() / "scripts/make-signing-key") + " --no-password " +
                 quoted(secret_key(name)));
    fs::create_directories(served());
    server_ = new TestServer(TestServer::Options{served(), {}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    EngineFolders::clear();
    fs::remove(launch_marker());
    LogCapture::instance().clear();
    // The player's installed build, which a refused update must leave as it is.
    write_game(build_folder() / "Quillmoor.exe");
    write_file(build_folder() / "data" / "level1.txt", "old level");
    write_file(version_file(), "1.0");
  }

  Site new_site() {
    Site site{served() / ("site-" + std::to_string(++sites_)), "site-" + std::to_string(sites_)};
    return site;
  }

  Settings settings_for(const Site& site) const {
    Settings settings = default_settings();
    settings.current_version_url =
        *url::Url::parse(server_->url("/files/" + site.name + "/WindowsPlayer_version.config.json"));
    settings.download_version_location_format =
        server_->url("/files/" + site.name + "/builds/StandaloneWindows/%VERSION%/Quillmoor.zip");
    return settings;
  }

  std::vector<UpdateEvent> run(const Settings& settings, const std::vector<std::string>& key_names,
                               bool range_updates = true, bool offline_start = false) {
    UpdateOptions options;
    options.range_updates = range_updates;
    options.offline_start = offline_start;
    for (const auto& name : key_names) options.signing_keys.push_back(public_key(name));
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    auto events = test::collect_events(receiver, 30s);
    if (!events.empty() && std::holds_alternative<Complete>(events.back()))
      test::wait_until([] { return fs::exists(launch_marker()); }, 5s);
    return events;
  }

  std::vector<std::string> requests_for(const Site& site) const {
    std::vector<std::string> paths;
    for (const auto& request : server_->requests()) {
      const std::string prefix = "/files/" + site.name + "/";
      if (request.path.starts_with(prefix)) paths.push_back(request.path.substr(prefix.size()));
    }
    return paths;
  }

  static TestServer* server_;
  static inline int sites_ = 0;  // across tests: each site is new
};
TestServer* SignedUpdate::server_ = nullptr;

const std::string kArchivePath = "builds/StandaloneWindows/2.0/Quillmoor.zip";

std::vector<SignedCase> cases() {
  const auto signed_by = [](std::string key) {
    return [key](const Site& site) { publish(site, make_game_build("release", "level one"), "2.0", key); };
  };
  // A build with an empty file, whose central directory record the server then rewrites.
  const auto directory_altered = [](const std::string& name, std::uint32_t unix_mode, bool whole_archive_signed) {
    return [=](const Site& site) {
      const fs::path build = make_game_build("release", "level one");
      write_file(build / "data" / "empty.cfg", "");
      publish(site, build, "2.0", "studio");
      set_directory_mode(site.archive(), name, unix_mode);
      if (whole_archive_signed) sign_archive_as_served(site);
    };
  };
  const auto numbered = [](std::uint64_t build_number) {
    return [=](const Site& site) {
      publish(site, make_game_build("release", "level one"), "2.0", "studio", build_number);
    };
  };
  const std::string older_build =
      "the server offers build 20260101000000, older than the installed build 20261201000000";
  // The same build with one file changed, published elsewhere, over the signed archive.
  const auto one_entry_changed = [signed_by](const Site& site) {
    signed_by("studio")(site);
    const Site scratch{site.folder.string() + "-altered", ""};
    publish(scratch, make_game_build("altered", "level One"), "2.0", std::nullopt);
    fs::copy_file(scratch.archive(), site.archive(), fs::copy_options::overwrite_existing);
  };
  return {
      {"signed build", {"studio"}, signed_by("studio"), std::nullopt},
      {"second key while moving to a new key", {"studio", "second"}, signed_by("second"), std::nullopt},
      {"unsigned build",
       {"studio"},
       [](const Site& site) { publish(site, make_game_build("release", "level one"), "2.0", std::nullopt); },
       "the build is not signed: http://127\\.0\\.0\\.1:[0-9]+/files/site-[0-9]+/builds/StandaloneWindows/2\\.0/"
       "Quillmoor\\.zip\\.manifest answered HTTP status 404 Not Found"},
      {"manifest without its signature",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         fs::remove(site.signature());
       },
       "the build is not signed: .*Quillmoor\\.zip\\.manifest\\.minisig answered HTTP status 404 Not Found"},
      {"signature by another key",
       {"studio"},
       signed_by("other"),
       "the build's signature does not match the studio's key"},
      {"signature by the second key, which this launcher lacks",
       {"studio"},
       signed_by("second"),
       "the build's signature does not match the studio's key"},
      {"manifest with one byte changed",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         replace_in_file(site.manifest(), "\"size\": 9,", "\"size\": 8,");
       },
       "the build's manifest does not match its signature"},
      {"archive with one entry changed",
       {"studio"},
       one_entry_changed,
       // By ranges the archive is never hashed whole: its changed entry is what is refused.
       "the archive's entry data/level1.txt does not match its signed manifest",
       true},
      {"archive with one entry changed, whole-archive path",
       {"studio"},
       one_entry_changed,
       "the archive does not match its signed manifest",
       true,
       false},
      {"entry that differs from a correctly hashed archive",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         // A manifest whose archive digest is right but whose entry digest is not, signed by the studio.
         replace_in_file(site.manifest(), sha256_hex_of("level one"), sha256_hex_of("level One"));
         sign(site, "studio");
       },
       "the archive's entry data/level1.txt does not match its signed manifest",
       true},
      {"archive entry the manifest does not list",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         replace_in_file(site.manifest(), "\"name\": \"data/music/moor.ogg\"", "\"name\": \"data/music/moor.mp3\"");
         sign(site, "studio");
       },
       "the archive holds data/music/moor\\.ogg, which its signed manifest does not list",
       true},
      {"manifest version differs from the version document",
       {"studio"},
       [&](const Site& site) {
         // An old signed build replayed under a newer version document.
         publish(site, make_game_build("release", "level one"), "1.9", "studio");
         fs::rename(site.version_folder("1.9"), site.version_folder("2.0"));
         write_file(site.folder / "WindowsPlayer_version.config.json", "2.0");
       },
       "the build's signed manifest is for version \"1\\.9\", but the version document says \"2\\.0\""},
      {"oversized manifest",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         std::ofstream(site.manifest(), std::ios::app) << std::string((16u << 20) + 1, ' ');
         sign(site, "studio");
       },
       "the build's signed manifest is larger than the limit of 16 MiB"},
      {"oversized signature",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         std::ofstream(site.signature(), std::ios::app) << std::string(4096, '\n');
       },
       "the build's signature is larger than the limit of 4 KiB"},
      {"manifest of the older format, without kinds",
       {"studio"},
       [&](const Site& site) {
         signed_by("studio")(site);
         replace_in_file(site.manifest(), "\"format\": 2,", "\"format\": 1,");
         sign(site, "studio");
       },
       "the build's signed manifest cannot be read: its format 1 is older than the format 2 this launcher reads; "
       "publish the build again with this launcher's scripts"},
      // By ranges only the entries are hashed: the directory's word on a kind must agree with the manifest's.
      {"zero-byte signed file served as a folder entry",
       {"studio"},
       directory_altered("data/empty.cfg", kUnixFolder, false),
       "the archive's entry data/empty\\.cfg is a folder, but its signed manifest lists a file",
       true},
      {"zero-byte signed file as a folder entry of a signed archive, whole-archive path",
       {"studio"},
       directory_altered("data/empty.cfg", kUnixFolder, true),
       "the archive's entry data/empty\\.cfg is a folder, but its signed manifest lists a file",
       true,
       false},
      // The executable bit comes from the manifest: the game still starts.
      {"game's executable bit cleared",
       {"studio"},
       directory_altered("Quillmoor.exe", kUnixReadableFile, false),
       std::nullopt},
      {"game's executable bit cleared in a signed archive, whole-archive path",
       {"studio"},
       directory_altered("Quillmoor.exe", kUnixReadableFile, true),
       std::nullopt,
       false,
       false},
      {"build numbered lower than the installed build",
       {"studio"},
       numbered(20260101000000),
       older_build,
       false,
       true,
       20261201000000},
      {"build numbered lower than the installed build, whole-archive path",
       {"studio"},
       numbered(20260101000000),
       older_build,
       false,
       false,
       20261201000000},
      {"build numbered as the installed build",
       {"studio"},
       numbered(20261201000000),
       std::nullopt,
       false,
       true,
       20261201000000},
      {"build numbered as the installed build, whole-archive path",
       {"studio"},
       numbered(20261201000000),
       std::nullopt,
       false,
       false,
       20261201000000},
      {"no key configured, signed build", {}, signed_by("studio"), std::nullopt},
      {"no key configured, unsigned build",
       {},
       [](const Site& site) { publish(site, make_game_build("release", "level one"), "2.0", std::nullopt); },
       std::nullopt},
  };
}

TEST_F(SignedUpdate, InstallsOnlyWhatTheStudiosKeySigned) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.installed_build_number)
      ASSERT_FALSE(install::write_install_manifest(build_folder(), {"1.0", {}, {}, c.installed_build_number}));
    const Site site = new_site();
    c.publish_site(site);
    const auto installed_before = test::snapshot_tree(build_folder());

    const auto events = run(settings_for(site), c.configured_keys, c.range_updates);
    ASSERT_FALSE(events.empty());
    const auto requests = requests_for(site);
    const bool archive_fetched = std::find(requests.begin(), requests.end(), kArchivePath) != requests.end();

    if (!c.failure) {
      ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
      EXPECT_EQ(read_file(version_file()), "2.0");
      EXPECT_EQ(read_file(build_folder() / "data" / "level1.txt"), "level one");
      EXPECT_NE(fs::status(build_folder() / "Quillmoor.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
      EXPECT_TRUE(archive_fetched);
      auto record = install::read_install_manifest(build_folder());
      if (c.configured_keys.empty()) {
        // As before signing existed: the document and the archive, nothing else.
        EXPECT_EQ(requests, (std::vector<std::string>{"WindowsPlayer_version.config.json", kArchivePath}));
        // The record of the files (size, time, CRC-32) for the next update, without signed digests.
        ASSERT_TRUE(record) << record.error();
        EXPECT_TRUE(record->entries.empty());
        EXPECT_EQ(record->files.size(), 3u);
      } else {
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->version, "2.0");
        // Published with the installed build's number where the case has one, else with the time of publishing.
        ASSERT_TRUE(record->build_number);
        if (c.installed_build_number) EXPECT_EQ(record->build_number, c.installed_build_number);
        std::vector<std::string> names;
        for (const auto& entry : record->entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        std::vector<std::string> published = {"Quillmoor.exe", "data/", "data/level1.txt", "data/music/",
                                              "data/music/moor.ogg"};
        if (fs::exists(build_folder() / "data" / "empty.cfg"))
          published.insert(published.begin() + 2, "data/empty.cfg");
        EXPECT_EQ(names, published);
      }
      continue;
    }

    const auto expect_refused = [&](const std::vector<UpdateEvent>& run_events) {
      const auto* failed = std::get_if<Failed>(&run_events.back());
      ASSERT_NE(failed, nullptr) << debug_text(run_events.back());
      EXPECT_EQ(failed->error.kind(), UpdateError::Kind::CustomError);
      EXPECT_TRUE(std::regex_match(failed->error.message(), std::regex(*c.failure))) << failed->error.message();
      // The installed build is as it was: same files, same version.
      EXPECT_TRUE(test::changes_outside(installed_before, test::snapshot_tree(build_folder()), {}).empty());
      EXPECT_EQ(read_file(version_file()), "1.0");
      EXPECT_FALSE(fs::exists(launch_marker()));
    };
    expect_refused(events);
    EXPECT_EQ(archive_fetched, c.archive_fetched);
    // A build the studio's key refuses is no reason to play offline: the installed build does not start either.
    expect_refused(run(settings_for(site), c.configured_keys, c.range_updates, /*offline_start=*/true));
  }
}

TEST_F(SignedUpdate, PublishingWithAKeyThatCannotSignLeavesTheSiteAsItWas) {
  const Site site = new_site();
  publish(site, make_game_build("release", "level one"), "1.0", "studio");
  const auto before = test::snapshot_tree(site.folder);
  // Not a secret key: minisign refuses it after the archive is zipped.
  write_file(keys_folder() / "broken.key", "untrusted comment: not a key\nRWQ\n");
  for (const std::string key : {"missing", "broken"}) {
    const std::string command = quoted(test::source_dir() / "scripts/publish-build") + " --sign-key " +
                                quoted(secret_key(key)) + " " + quoted(make_game_build("next", "level two")) + " 2.0 " +
                                quoted(site.folder) + " >/dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0) << key;
    EXPECT_TRUE(test::changes_outside(before, test::snapshot_tree(site.folder), {}).empty()) << key;
  }
  EXPECT_FALSE(fs::exists(site.version_folder("2.0")));
  EXPECT_EQ(read_file(site.folder / "WindowsPlayer_version.config.json"), "1.0");
}

std::uint64_t utc_time_as_number() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return std::stoull(text);
}

TEST_F(SignedUpdate, PublishingSignsEachEntrysKindAndTheBuildNumber) {
  const Site site = new_site();
  const fs::path build = make_game_build("release", "level one");
  write_file(build / "data" / "empty.cfg", "");
  publish(site, build, "1.0", "studio", 42);
  auto manifest = signing::BuildManifest::parse(read_file(site.manifest("1.0")));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->build_number(), 42u);
  const std::vector<std::tuple<std::string, signing::EntryKind, bool>> expected = {
      {"Quillmoor.exe", signing::EntryKind::File, true},    {"data/", signing::EntryKind::Folder, false},
      {"data/level1.txt", signing::EntryKind::File, false}, {"data/empty.cfg", signing::EntryKind::File, false},
      {"data/music/", signing::EntryKind::Folder, false},
  };
  for (const auto& [name, kind, executable] : expected) {
    const signing::ManifestEntry* entry = manifest->find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, kind) << name;
    EXPECT_EQ(entry->executable, executable) << name;
  }

  // By default the time of publishing, in UTC, as yyyymmddHHMMSS.
  const std::uint64_t before = utc_time_as_number();
  publish(site, build, "2.0", "studio");
  const std::uint64_t after = utc_time_as_number();
  manifest = signing::BuildManifest::parse(read_file(site.manifest("2.0")));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_GE(manifest->build_number(), before);
  EXPECT_LE(manifest->build_number(), after);
}

// Options may follow the folders and the version; the manifest vouches for the chunk index.
TEST_F(SignedUpdate, PublishingTakesOptionsAfterTheArgumentsAndSignsTheChunkIndex) {
  const Site site = new_site();
  run_script(quoted(test::source_dir() / "scripts/publish-build") + " " + quoted(make_game_build("release", "one")) +
             " 1.0 " + quoted(site.folder) + " --sign-key " + quoted(secret_key("studio")) + " --build-number 7");
  auto manifest = signing::BuildManifest::parse(read_file(site.manifest("1.0")));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->build_number(), 7u);
  const std::string index = read_file(site.archive("1.0").string() + ".chunks");
  ASSERT_TRUE(manifest->chunk_index().has_value());
  EXPECT_EQ(manifest->chunk_index()->size, index.size());
  EXPECT_EQ(signing::digest_text(manifest->chunk_index()->sha256), sha256_hex_of(index));
}

TEST_F(SignedUpdate, PublishingRefusesABuildNumberItCannotSign) {
  const Site site = new_site();
  publish(site, make_game_build("release", "level one"), "1.0", "studio");
  const auto before = test::snapshot_tree(site.folder);
  const std::string script = quoted(test::source_dir() / "scripts/publish-build");
  const std::string build = quoted(make_game_build("next", "level two"));
  for (const std::string options :
       {"--sign-key " + quoted(secret_key("studio")) + " --build-number 12a",
        "--sign-key " + quoted(secret_key("studio")) + " --build-number -1",
        // One past the largest number a manifest holds.
        "--sign-key " + quoted(secret_key("studio")) + " --build-number 18446744073709551616",
        // Nothing signed to hold it.
        std::string("--build-number 7")}) {
    const std::string command =
        script + " " + options + " " + build + " 2.0 " + quoted(site.folder) + " >/dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0) << options;
    EXPECT_TRUE(test::changes_outside(before, test::snapshot_tree(site.folder), {}).empty()) << options;
  }
  EXPECT_EQ(read_file(site.folder / "WindowsPlayer_version.config.json"), "1.0");
}

TEST_F(SignedUpdate, PublishingRefusesAKeepPatternThatLeavesTheBuild) {
  const Site site = new_site();
  publish(site, make_game_build("release", "level one"), "1.0", "studio");
  const auto before = test::snapshot_tree(site.folder);
  const std::string script = quoted(test::source_dir() / "scripts/publish-build");
  const fs::path build = make_game_build("next", "level two");
  for (const auto& [pattern, message] : std::vector<std::pair<std::string, std::string>>{
           {"../saves/", "publish-build: --keep '../saves/' is refused: it climbs out of the build (\"..\")\n"},
           {"saves/../../x", "publish-build: --keep 'saves/../../x' is refused: it climbs out of the build (\"..\")\n"},
           {"/home/player/",
            "publish-build: --keep '/home/player/' is refused: it is absolute; patterns start at the "
            "build's top folder\n"},
           {"C:/Users/",
            "publish-build: --keep 'C:/Users/' is refused: it holds a \":\", which names a drive on "
            "Windows\n"}}) {
    const fs::path output = EngineFolders::root() / "publish-output.txt";
    const std::string command = script + " --sign-key " + quoted(secret_key("studio")) + " --keep saves/ --keep '" +
                                pattern + "' " + quoted(build) + " 2.0 " + quoted(site.folder) + " >" + quoted(output) +
                                " 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0) << pattern;
    EXPECT_EQ(read_file(output), message);
    EXPECT_TRUE(test::changes_outside(before, test::snapshot_tree(site.folder), {}).empty()) << pattern;
  }
  EXPECT_EQ(read_file(site.folder / "WindowsPlayer_version.config.json"), "1.0");

  // Good patterns go into the archive's top folder, under the signature, and the studio's folder stays as it was.
  const auto build_before = test::snapshot_tree(build);
  publish(site, build, "2.0", "studio", std::nullopt, {"saves/", "*.ini", "config/**/*.json"});
  EXPECT_TRUE(test::changes_outside(build_before, test::snapshot_tree(build), {}).empty());
  auto manifest = signing::BuildManifest::parse(read_file(site.manifest("2.0")));
  ASSERT_TRUE(manifest) << manifest.error();
  const signing::ManifestEntry* keep = manifest->find(".quillmoor-keep");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->sha256, *signing::digest_from_text(sha256_hex_of("saves/\n*.ini\nconfig/**/*.json\n")));
}

// The player's files are carried in after the signed check: their content is
// the player's, and the record holds no signed digest for them.
TEST_F(SignedUpdate, ThePlayersKeptFilesSurviveASignedUpdateOnBothPaths) {
  const std::vector<std::string> keep = {"saves/", "*.cfg"};
  for (const bool range_updates : {true, false}) {
    SCOPED_TRACE(range_updates ? "by ranges" : "whole archive");
    SetUp();
    const Site site = new_site();
    const fs::path first = make_game_build("first", "level one");
    write_file(first / "settings.cfg", "the studio's first settings");
    publish(site, first, "1.9", "studio", std::nullopt, keep);
    ASSERT_TRUE(std::holds_alternative<Complete>(run(settings_for(site), {"studio"}, range_updates).back()));
    write_file(build_folder() / "saves" / "slot1.sav", "the player's slot");
    write_file(build_folder() / "settings.cfg", "the player's settings");

    const fs::path second = make_game_build("second", "level two");
    write_file(second / "settings.cfg", "the studio's second settings");
    publish(site, second, "2.0", "studio", std::nullopt, keep);
    const auto events = run(settings_for(site), {"studio"}, range_updates);
    ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
    EXPECT_EQ(read_file(build_folder() / "data" / "level1.txt"), "level two");
    EXPECT_EQ(read_file(build_folder() / "saves" / "slot1.sav"), "the player's slot");
    EXPECT_EQ(read_file(build_folder() / "settings.cfg"), "the player's settings");
    auto record = install::read_install_manifest(build_folder());
    ASSERT_TRUE(record) << record.error();
    for (const auto& entry : record->entries) EXPECT_NE(entry.name, "settings.cfg");
    EXPECT_TRUE(std::any_of(record->entries.begin(), record->entries.end(),
                            [](const auto& entry) { return entry.name == ".quillmoor-keep"; }));
  }
}

TEST_F(SignedUpdate, LogsWhichKeyVerifiedTheManifest) {
  const Site site = new_site();
  publish(site, make_game_build("release", "level one"), "2.0", "second");
  const auto events = run(settings_for(site), {"studio", "second"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());

  // From the key itself: the comment line writes the id without leading zeros,
  // so one key in sixteen has a shorter id there than in the log.
  const auto second_key = signing::parse_public_key(read_file(keys_folder() / "second.pub"));
  ASSERT_TRUE(second_key) << second_key.error();
  const std::string key_id = signing::key_id_text(second_key->key_id);
  const auto lines = LogCapture::instance().texts("core");
  const std::regex verified("build manifest verified with the studio's second key " + key_id +
                            " \\(version:2\\.0\tsigned:[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\\)");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::regex_match(line, verified);
  })) << testing::PrintToString(lines);
}

bool logged(const std::string& start) {
  const auto lines = LogCapture::instance().texts("core");
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

// By ranges, a signed build keeps an installed file only when the install
// manifest recorded, from verified content, the digest the new manifest signs.
TEST_F(SignedUpdate, KeepsOnlyFilesRecordedWithTheSignedDigest) {
  const Site site = new_site();
  publish(site, make_game_build("release", "level one"), "2.0", "studio");
  auto events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());

  publish(site, make_game_build("release", "level two"), "3.0", "studio");
  LogCapture::instance().clear();
  events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
  EXPECT_TRUE(logged("range update: reusing 2 of 3 files"))
      << testing::PrintToString(LogCapture::instance().texts("core"));
  EXPECT_EQ(read_file(build_folder() / "data" / "level1.txt"), "level two");
  auto record = install::read_install_manifest(build_folder());
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->entries.size(), 5u) << "every entry accounted for, kept ones included";

  // Without recorded digests the same files are equal by CRC-32 but not known to be the signed ones.
  install::write_install_manifest(build_folder(), {record->version, {}, record->files});
  publish(site, make_game_build("release", "level three"), "4.0", "studio");
  LogCapture::instance().clear();
  events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
  EXPECT_TRUE(logged("range update: reusing 0 of 3 files"))
      << testing::PrintToString(LogCapture::instance().texts("core"));
  EXPECT_EQ(read_file(build_folder() / "data" / "level1.txt"), "level three");
}

// A large entry comes by the chunks of the index the manifest vouches for; another index is tampering.
TEST_F(SignedUpdate, TakesChunksOnlyByTheSignedIndex) {
  std::string pack;
  for (std::uint64_t line = 0; pack.size() < (5u << 20); ++line)
    pack += "pack line " + std::to_string(line * 7919 % 100003) + "\n";
  const auto build_with_pack = [&](const std::string& level) {
    const fs::path build = make_game_build("release", level);
    write_file(build / "data" / "pack.bin", pack);
    return build;
  };
  const Site site = new_site();
  publish(site, build_with_pack("level one"), "2.0", "studio");
  auto events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());

  pack.replace(2u << 20, 4096, std::string(4096, 'x'));
  publish(site, build_with_pack("level one"), "3.0", "studio");
  LogCapture::instance().clear();
  events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
  EXPECT_TRUE(logged("range update: \"data/pack.bin\" from chunks: fetched 1 of"))
      << testing::PrintToString(LogCapture::instance().texts("core"));
  EXPECT_EQ(read_file(build_folder() / "data" / "pack.bin"), pack);

  pack.replace(3u << 20, 4096, std::string(4096, 'y'));
  publish(site, build_with_pack("level one"), "4.0", "studio");
  const fs::path index = site.archive("4.0").string() + ".chunks";
  write_file(index, read_file(index) + "entry 0 1 1 0\n");
  events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Failed>(events.back())) << debug_text(events.back());
  EXPECT_NE(debug_text(events.back()).find("the build's chunk index does not match its signed manifest"),
            std::string::npos)
      << debug_text(events.back());
  EXPECT_EQ(read_file(version_file()), "3.0");
}

// --verify holds a signed build's files to the digests the studio signed.
TEST_F(SignedUpdate, VerifyPutsBackAFileWhoseContentNoLongerHasItsSignedDigest) {
  const Site site = new_site();
  publish(site, make_game_build("release", "level one"), "2.0", "studio");
  auto events = run(settings_for(site), {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
  const fs::path level = build_folder() / "data" / "level1.txt";
  const auto time = fs::last_write_time(level);
  write_file(level, "level 0ne");
  fs::last_write_time(level, time);

  Settings settings = settings_for(site);
  settings.verify = true;
  LogCapture::instance().clear();
  events = run(settings, {"studio"});
  ASSERT_TRUE(std::holds_alternative<Complete>(events.back())) << debug_text(events.back());
  EXPECT_TRUE(logged("repair: 1 file missing or changed: data/level1.txt"))
      << testing::PrintToString(LogCapture::instance().texts("core"));
  EXPECT_EQ(read_file(level), "level one");
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
