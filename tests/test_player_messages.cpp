// Needs the loopback test server (POSIX processes) and redirects the data folder through XDG_DATA_HOME.
#ifndef _WIN32  // whole file

// The failures a player meets most, as the window words them: each keeps its
// kind's prefix and says what happened and what to do. Real runs of the engine
// against the loopback server, its faults and a real expired certificate.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_support.h"
#include "file_contents.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "test_environment.h"
#include "test_server.h"
#include "tmpfs_mount.h"
#include "view/view_frame.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EngineFolders;
using test::TestServer;

const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

constexpr const char* kWebPageForTheVersion =
    "http the server answered with a web page instead of the version (a network sign-in page?)";
constexpr const char* kWebPageForTheGame =
    "http the server answered with a web page instead of the game files (a network sign-in page?)";

// A build archive with one file, made with the zip tool.
void make_archive(const fs::path& archive, const fs::path& scratch) {
  fs::remove_all(scratch);
  test::write_file(scratch / "Quillmoor.exe", std::string(300000, 'q'));
  const std::string command = "cd '" + scratch.string() + "' && zip -q -X -0 -r '" + archive.string() + "' .";
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::remove_all(scratch);
}

struct MessageCase {
  const char* name;
  std::string version_query;  // the version document's answer
  std::string archive_query;  // the archive's answer, on top of the published 2.0.zip
  std::string detail;         // what follows "Failed: " in the window
  bool range_updates = true;
  bool archive_requested = true;
};
void PrintTo(const MessageCase& test_case, std::ostream* out) { *out << test_case.name; }

class PlayerMessages : public ::testing::TestWithParam<MessageCase> {
 protected:
  static void SetUpTestSuite() {
    served_ = new fs::path(EngineFolders::root() / "served");
    fs::create_directories(*served_);
    make_archive(*served_ / "2.0.zip", EngineFolders::root() / "archive-scratch");
    server_ = new TestServer(TestServer::Options{*served_, {}});
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*served_);
    delete served_;
  }
  void SetUp() override { EngineFolders::clear(); }

  static TestServer& server() { return *server_; }

  // The last event of a run, which must be Failed; its error as the window shows it.
  static std::string failure_shown(const Settings& settings, const UpdateOptions& options) {
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    const auto events = test::collect_events(receiver, 60s);
    if (events.empty()) return "no event";
    const auto* failed = std::get_if<Failed>(&events.back());
    if (failed == nullptr) return "not a failure: " + debug_text(events.back());
    return shell::failure_detail(failed->error);
  }

  static bool archive_was_requested(std::size_t requests_before) {
    const auto requests = server().requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i)
      if (requests[i].path.starts_with("/files/")) return true;
    return false;
  }

  static fs::path* served_;
  static TestServer* server_;
};
fs::path* PlayerMessages::served_ = nullptr;
TestServer* PlayerMessages::server_ = nullptr;

TEST_P(PlayerMessages, SayWhatHappenedAndWhatToDo) {
  const MessageCase& c = GetParam();
  Settings settings = default_settings();
  settings.current_version_url = *url::Url::parse(server().url("/version?" + c.version_query));
  settings.download_version_location_format = server().url("/files/%VERSION%.zip?" + c.archive_query);
  UpdateOptions options;
  options.range_updates = c.range_updates;
  options.network.retry.tries = 1;
  const std::size_t before = server().requests().size();
  EXPECT_EQ(failure_shown(settings, options), c.detail);
  EXPECT_EQ(archive_was_requested(before), c.archive_requested);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PlayerMessages,
    testing::Values(
        MessageCase{"version_as_text_html", "body=2.0&content_type=text/html;%20charset=utf-8", "",
                    kWebPageForTheVersion, true, false},
        MessageCase{"version_starting_with_a_doctype",
                    "body=%3C!doctype%20html%3E%3Cp%3ESign%20in&content_type=text/plain", "", kWebPageForTheVersion,
                    true, false},
        MessageCase{"version_starting_with_html_after_a_line_end", "body=%0A%3CHTML%3E%3Cbody%3ESign%20in", "",
                    kWebPageForTheVersion, true, false},
        MessageCase{"archive_as_text_html_by_ranges", "body=2.0", "content_type=text/html", kWebPageForTheGame},
        MessageCase{"archive_as_text_html_whole", "body=2.0", "content_type=TEXT/HTML", kWebPageForTheGame, false},
        MessageCase{"archive_starting_with_a_doctype", "body=2.0",
                    "ranges=ignore&body=%3C!DOCTYPE%20html%3E%3Ctitle%3EWi-Fi", kWebPageForTheGame},
        MessageCase{"archive_range_starting_with_html", "body=2.0",
                    "body=%3Chtml%3E%3Ctitle%3EWi-Fi%3C/title%3E" + std::string(2000, '.'), kWebPageForTheGame},
        MessageCase{"archive_not_found", "body=2.0", "status=404",
                    "http the update server does not have version 2.0 (HTTP 404)"},
        MessageCase{"archive_forbidden_whole", "body=2.0", "status=403",
                    "http the update server does not have version 2.0 (HTTP 403)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The rest need a server of their own: a name that no resolver knows, a
// certificate that expired yesterday, a disk that fills.
class PlayerMessagesOfTheWay : public ::testing::Test {
 protected:
  void SetUp() override { EngineFolders::clear(); }

  static std::string failure_shown(const Settings& settings, const UpdateOptions& options) {
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    const auto events = test::collect_events(receiver, 60s);
    if (events.empty()) return "no event";
    const auto* failed = std::get_if<Failed>(&events.back());
    if (failed == nullptr) return "not a failure: " + debug_text(events.back());
    return shell::failure_detail(failed->error);
  }
};

TEST_F(PlayerMessagesOfTheWay, ANameThatDoesNotResolveAsksToCheckTheConnection) {
  Settings settings = default_settings();
  // .invalid never resolves (RFC 2606).
  settings.current_version_url = *url::Url::parse("https://updates.quillmoor.invalid/version.json");
  UpdateOptions options;
  options.network.retry.tries = 1;
  EXPECT_EQ(failure_shown(settings, options),
            "http cannot find updates.quillmoor.invalid; check the internet connection");
}

TEST_F(PlayerMessagesOfTheWay, AnExpiredCertificateAsksToCheckTheClock) {
  const fs::path folder = EngineFolders::root() / "expired-certificates";
  fs::create_directories(folder);
  const auto certificates = test::make_test_certificates(folder, -1);
  TestServer https(TestServer::Options{{}, certificates});
  Settings settings = default_settings();
  settings.current_version_url = *url::Url::parse(https.url("/version?body=2.0"));
  UpdateOptions options;
  options.network.ca_file = certificates.ca_cert;
  options.network.retry.tries = 1;
  const std::string shown = failure_shown(settings, options);
  EXPECT_TRUE(shown.starts_with("http ")) << shown;
  EXPECT_NE(shown.find("certificate has expired"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("; check the computer's date and time")) << shown;
  fs::remove_all(folder);
}

TEST_F(PlayerMessagesOfTheWay, AFullDiskNamesTheFolder) {
  const fs::path served = EngineFolders::root() / "served-big";
  fs::create_directories(served);
  test::write_file(served / "version", "2.0");
  TestServer server(TestServer::Options{served, {}});
  // The download goes to the system's temporary folder: a small one, which an
  // archive of undeclared length fills after the free-space check let it in.
  const fs::path small = EngineFolders::root() / "small-tmp";
  fs::create_directories(small);
  test::TmpfsMount mount(small, "64k");
  if (!mount.available()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.failure();
  test::ScopedEnvironmentVariable temp_folder(test::kTempFolderVariable, small.string());
  Settings settings = default_settings();
  settings.current_version_url = *url::Url::parse(server.url("/files/version"));
  settings.download_version_location_format = server.url("/b/%VERSION%.zip?body_size=1000000&length=none");
  UpdateOptions options;
  options.range_updates = false;
  options.network.retry.tries = 1;
  EXPECT_EQ(failure_shown(settings, options), "io the disk is full: cannot write in " + small.string());
  fs::remove_all(served);
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
