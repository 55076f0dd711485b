// Needs the loopback test server (POSIX processes); the Windows build covers the network path in its whole-update run
// under Wine.
#ifndef _WIN32  // whole file

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <tuple>

#include "engine_support.h"
#include "file_contents.h"
#include "net/http.h"
#include "quillmoor/download.h"
#include "test_server.h"
#include "text/size_text.h"
#include "update/version_document.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EngineFolders;
using test::LogCapture;
using test::pattern_bytes;
using test::TestServer;

// Registered during static initialization, before the tests run. GoogleTest takes ownership and
// deletes the object, so nothing here may free it.
const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

// Reads through the handle, from offset 0, since the file has no name to open. The error text can
// match no expected content, so a failed read fails the comparison.
std::string content_of(const AnonymousFile& file) {
  struct stat info {};
  if (::fstat(file.native_handle(), &info) != 0) return "<unreadable>";
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  if (::pread(file.native_handle(), bytes.data(), bytes.size(), 0) != info.st_size) return "<unreadable>";
  return bytes;
}

// Must match the form in which the engine logs a file; the log comparisons below are built from
// it.
std::string description_of(const AnonymousFile& file) {
  return "File { handle: " + std::to_string(file.native_handle()) + ", path: \"" + file.path().string() + "\" }";
}

// Regular files named ".tmp…" left in the temporary folder (the engine's own
// temporary folder is a directory of that naming and does not count).
int temp_files_left() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(EngineFolders::temp_folder())) {
    if (entry.path().filename().string().starts_with(".tmp") && !entry.is_directory()) ++count;
  }
  return count;
}

// Keeps the order in which events arrived and leaves out the other kinds, so comparing its size
// with the events' reveals unexpected ones.
std::vector<float> progress_values(const std::vector<UpdateEvent>& events) {
  std::vector<float> values;
  for (const auto& event : events) {
    if (auto progress = std::get_if<UpdateProgress>(&event)) values.push_back(progress->value);
  }
  return values;
}

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    EngineFolders::clear();
    LogCapture::instance().clear();
  }
  void TearDown() override {
    // An unlinked file shows up only as an open handle and a named one only in the folder, so both
    // are counted. Archives held by a test are local and already closed by now.
    EXPECT_EQ(test::open_deleted_temp_files(), 0);
    EXPECT_EQ(temp_files_left(), 0);
  }

  static TestServer& server() { return *server_; }
  // Dereferences the parse result unchecked, so paths passed in must form valid addresses.
  static url::Url address(const std::string& path_and_query) { return *url::Url::parse(server().url(path_and_query)); }

  // Runs the download; the events it sent are in `events` afterwards.
  Expected<AnonymousFile, UpdateError> download(const std::string& path_and_query, const NetworkOptions& network = {},
                                                const ArchiveObserver& observer = {}) {
    auto [sender, receiver] = make_event_channel();
    auto result = download_archive(address(path_and_query), sender, stop.sender, network, observer);
    { EventSender done = std::move(sender); }
    events = test::collect_events(receiver, 1s);
    return result;
  }

  // Cancelling means destroying stop.receiver, so a test that leaves it alone runs uncancelled.
  Signal stop = make_signal();
  std::vector<UpdateEvent> events;

 private:
  static TestServer* server_;
};
TestServer* Download::server_ = nullptr;

TEST_F(Download, SendsOneProgressPerPieceAndKeepsEveryByte) {
  const std::string query = "/build.zip?body_size=60000&chunk=20000&delay_ms=20";
  auto archive = download(query);
  ASSERT_TRUE(archive) << archive.error().debug();
  EXPECT_EQ(content_of(*archive), pattern_bytes(60000));

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(debug_text(events.front()), "UpdateStatus(Download)");
  const auto values = progress_values(events);
  EXPECT_EQ(values.size() + 1, events.size()) << "only the status and progress events";
  ASSERT_GE(values.size(), 3u);
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
  EXPECT_EQ(values.back(), 1.0f);
  // Each value is a whole number of bytes over the total.
  for (float value : values) EXPECT_NEAR(value * 60000.0, std::round(value * 60000.0), 0.01);

  const std::vector<std::string> lines = {
      // The log keeps no query string of an address.
      "start download archive to: " + address("/build.zip").href() + " " + description_of(*archive),
      "complete download archive to: " + description_of(*archive) + " 60000b"};
  EXPECT_EQ(LogCapture::instance().texts("core"), lines);
  EXPECT_TRUE(archive->path().parent_path() == EngineFolders::temp_folder());
  EXPECT_TRUE(archive->path().filename().string().starts_with(".tmp"));
}

// A body that ends with the connection and a chunked one both lack a total to divide by, so
// progress is infinity while every byte is still kept.
TEST_F(Download, UnknownLengthGivesInfiniteProgress) {
  for (const char* length : {"none", "chunked"}) {
    SCOPED_TRACE(length);
    LogCapture::instance().clear();
    auto archive = download(std::string("/b.zip?body_size=5000&chunk=1000&delay_ms=5&length=") + length);
    ASSERT_TRUE(archive) << archive.error().debug();
    EXPECT_EQ(content_of(*archive), pattern_bytes(5000));
    const auto values = progress_values(events);
    ASSERT_FALSE(values.empty());
    for (float value : values) EXPECT_EQ(value, std::numeric_limits<float>::infinity());
    EXPECT_EQ(LogCapture::instance().texts("core").back(),
              "complete download archive to: " + description_of(*archive) + " 5000b");
  }
}

// Without a byte there is no piece to report and no fraction of a zero total to form, yet the
// download succeeds and logs its completion with 0b.
TEST_F(Download, EmptyBodySendsNoProgress) {
  auto archive = download("/b.zip?body=");
  ASSERT_TRUE(archive) << archive.error().debug();
  EXPECT_EQ(content_of(*archive), "");
  EXPECT_EQ(test::debug_texts(events), std::vector<std::string>{"UpdateStatus(Download)"});
  EXPECT_EQ(LogCapture::instance().texts("core").back(),
            "complete download archive to: " + description_of(*archive) + " 0b");
}

TEST_F(Download, FailuresLeaveNoFileBehind) {
  const struct {
    const char* query;
    std::string message;  // empty: libcurl's own text
  } cases[] = {
      {"/b.zip?status=404&body=missing", "HTTP status 404 Not Found"},
      {"/b.zip?status=500&body_size=100000", "HTTP status 500 Internal Server Error"},
      {"/b.zip?body_size=300000&chunk=50000&reset_after=100000", ""},
      {"/b.zip?body_size=3000&length=9000", ""},
  };
  // A single try makes the 500, the reset and the short body final at once instead of starting the
  // retry rule.
  NetworkOptions one_try;
  one_try.retry.tries = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    LogCapture::instance().clear();
    {
      auto archive = download(c.query, one_try);
      ASSERT_FALSE(archive);
      ASSERT_EQ(archive.error().kind(), UpdateError::Kind::HttpFailed);
      if (!c.message.empty()) EXPECT_EQ(archive.error().message(), c.message);
    }
    // The one line is the start line; a failed download must not claim completion.
    EXPECT_EQ(LogCapture::instance().texts("core").size(), 1u) << "no completion line";
    // The result has left its scope by now, so a file still open would have been leaked by the
    // download itself.
    EXPECT_EQ(test::open_deleted_temp_files(), 0);
  }
}

// The receiver is gone before the download starts. The status event is still sent, so cancelling
// is noticed after it and before any progress.
TEST_F(Download, AlreadyCancelledFetchesNothing) {
  { SignalReceiver gone = std::move(stop.receiver); }
  auto archive = download("/b.zip?body_size=1000");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().kind(), UpdateError::Kind::Cancelled);
  EXPECT_EQ(test::debug_texts(events), std::vector<std::string>{"UpdateStatus(Download)"});
}

TEST_F(Download, CancelDuringAStallEndsAtOnce) {
  auto channel = make_event_channel();
  // An optional, because the result is filled in by the other thread; it is read only after join,
  // which makes that write visible here.
  std::optional<Expected<AnonymousFile, UpdateError>> result;
  std::chrono::steady_clock::time_point returned;
  // The sender moves into the thread's closure, while everything else is captured by reference and
  // must outlive the join.
  std::thread transfer([&, sender = std::move(channel.sender)] {
    result.emplace(download_archive(address("/b.zip?body_size=100000&stall_after=40000"), sender, stop.sender));
    // Taken inside the thread, so the time join needs does not count towards the limit.
    returned = std::chrono::steady_clock::now();
  });
  // Wait for the progress of the bytes that came before the silence.
  std::vector<UpdateEvent> seen;
  ASSERT_TRUE(test::wait_until(
      [&] {
        UpdateEvent event;
        while (channel.receiver.try_receive(event) == ReceiveStatus::Received) seen.push_back(event);
        // 40000 of 100000 bytes is 0.4: all data before the stall has been reported and nothing
        // more will come.
        return !progress_values(seen).empty() && progress_values(seen).back() == 0.4f;
      },
      10s));
  // Gives the transfer time to settle into waiting, so the cancel has to wake it and cannot be
  // noticed on the way through arriving data.
  std::this_thread::sleep_for(100ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  { SignalReceiver gone = std::move(stop.receiver); }
  transfer.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), UpdateError::Kind::Cancelled);
  EXPECT_LT(returned - cancelled_at, 100ms);
  EXPECT_EQ(LogCapture::instance().texts("core").size(), 1u);
}

// 1000 bytes arrive and then nothing. The idle limit of 250 ms ends the single try, and the
// message names the configured limit.
TEST_F(Download, SilentServerFailsAfterTheIdleLimit) {
  NetworkOptions short_idle;
  short_idle.idle_timeout = 250ms;
  short_idle.retry.tries = 1;
  auto archive = download("/b.zip?body_size=100000&stall_after=1000", short_idle);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(archive.error().message(), "no data received for 250 ms");
}

// Short pauses, so that the retry rule's tests take no longer than their faults.
NetworkOptions quick_retries() {
  // Leaves the number of tries at its default; the tests that use this expect four.
  NetworkOptions network;
  network.idle_timeout = 1s;
  network.retry.backoff_base = 10ms;
  network.retry.backoff_cap = 40ms;
  return network;
}

// Relies on the list only growing: the first `before` entries belong to earlier downloads.
std::vector<test::RecordedRequest> requests_since(const TestServer& server, std::size_t before) {
  auto all = server.requests();
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

TEST_F(Download, BrokenTransfersAreTriedAgainByTheRetryRule) {
  // Must equal the body_size in the query below, as the expected content is built from it.
  constexpr std::size_t kSize = 300000;
  // The faults count per path: every case has its own.
  const std::string whole = "?body_size=300000&chunk=50000";
  const std::string cut = whole + "&reset_after=100000&fault_times=1";
  // `requests` counts the first try too. Faults with a fault_times limit hit only that many
  // requests, after which the server answers normally and the download must succeed.
  const struct {
    std::string query;
    std::size_t requests;
    const char* second_range;  // the Range of the second request; "" for none
    const char* why;
  } cases[] = {
      {cut, 2, "bytes=100000-", "resumes after a reset, from the next byte"},
      {whole + "&stall_after=100000&fault_times=1", 2, "bytes=100000-", "resumes after a stall"},
      {cut + "&etag=none&last_modified=none", 2, "", "without a validator it starts over"},
      {cut + "&etag=W/%22weak%22&last_modified=none", 2, "", "a weak ETag is no validator"},
      {cut + "&ranges=ignore", 2, "bytes=100000-", "a 200 to the resumed request is read from the start"},
      {cut + "&range_shift=7", 3, "bytes=100000-", "a 206 at the wrong offset starts over"},
      {cut + "&ranges=416", 3, "bytes=100000-", "a 416 starts over"},
      {cut + "&ranges=multipart", 3, "bytes=100000-", "a multipart answer starts over"},
      {cut + "&ranges=gzip", 3, "bytes=100000-", "a gzipped range starts over"},
      {whole + "&status=503&retry_after=0&fault_times=2", 3, "", "503 is tried again"},
      {whole + "&status=429&retry_after=0&fault_times=1", 2, "", "429 is tried again"},
      {whole + "&status=502&fault_times=3", 4, "", "the fourth try is the last"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t before = server().requests().size();
    // A restart after the cut would send at least 100000 + 300000 bytes and miss the strict limit
    // of 400000 below; a resume stays near 300000.
    const std::uint64_t sent_before = server().bytes_sent();
    auto archive = download("/retry-" + std::to_string(index++) + ".zip" + c.query, quick_retries());
    ASSERT_TRUE(archive) << archive.error().debug();
    // Comparing the whole content also checks the joint: a byte written twice or skipped on
    // resuming would shift the pattern.
    EXPECT_EQ(content_of(*archive), pattern_bytes(kSize));
    const auto requests = requests_since(server(), before);
    // With range_shift=7 the first request is cut, the second is answered from the wrong offset
    // and dropped, and the third fetches the whole archive: three requests.
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.front().headers.count("Range"), 0u);
    if (c.requests > 1) {
      const auto& second = requests[1].headers;
      // count is asked first because at throws on a missing header. Offsets start at 0, so with
      // 100000 bytes on disk the next one is number 100000.
      EXPECT_EQ(second.count("Range") ? second.at("Range") : "", c.second_range);
      if (*c.second_range) {
        // If-Range carries the validator from the first answer, so a server whose file has changed
        // sends the whole body instead of a piece that does not fit.
        EXPECT_FALSE(second.at("If-Range").empty());
        // A range of a compressed body would count compressed bytes and not line up with those
        // already stored.
        EXPECT_EQ(second.at("Accept-Encoding"), "identity");
      }
    }
    // A reset may drop bytes the client had not read yet, so it resumes a little
    // earlier than the cut; starting over would cost the whole archive again.
    if (std::string(c.why).starts_with("resumes"))
      EXPECT_LT(server().bytes_sent() - sent_before, kSize + 100000) << "resumed, not started over";
    // Checked on retries and resumes as well as on the first request.
    for (const auto& request : requests) EXPECT_EQ(request.headers.at("User-Agent"), "QuillMoorLauncher/0.1.0 (Linux)");
  }
}

// 503 and resets last through all four tries; without a validator each of those tries starts over.
// 404 and 403 are final answers, so one request must be enough.
TEST_F(Download, TheRetryRuleGivesUp) {
  const struct {
    std::string query;
    std::size_t requests;
  } cases[] = {
      {"/g1.zip?body_size=1000&status=503", 4},
      {"/g2.zip?body_size=100000&chunk=10000&reset_after=20000&etag=none&last_modified=none", 4},
      {"/g3.zip?status=404", 1},
      {"/g4.zip?status=403", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::size_t before = server().requests().size();
    auto archive = download(c.query, quick_retries());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(requests_since(server(), before).size(), c.requests);
  }
}

// Every retry pause of the update comes out of one budget: once it is spent,
// the next failure is final, however many tries the rule has left.
TEST_F(Download, RetryPausesEndWithTheUpdatesBudget) {
  NetworkOptions network = quick_retries();
  // Far more tries than are used, so that the time budget and not the count ends the download.
  network.retry.tries = 20;
  // The server asks for 30 s; the cap turns each pause into 50 ms.
  network.retry.retry_after_cap = 50ms;
  // After two pauses 120 - 50 - 50 = 20 ms are left, the number the log line below names.
  network.retry.update_wait_budget = 120ms;
  const std::size_t before = server().requests().size();
  auto archive = download("/budget.zip?body_size=100&status=503&retry_after=30", network);
  ASSERT_FALSE(archive);
  // Asserted before the next line dereferences it; a failure without an HTTP answer would have no
  // such detail.
  ASSERT_NE(archive.error().http_error(), nullptr) << archive.error().debug();
  EXPECT_EQ(archive.error().http_error()->status, 503);
  // Two pauses of 50 ms fit in the budget; the third try's failure is final.
  EXPECT_EQ(requests_since(server(), before).size(), 3u);
  const auto lines = LogCapture::instance().texts("core");
  // Searches all lines, as the start line is logged too, and compares only the ending, which holds
  // the amounts.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("not tried again: a pause of 50 ms is more than the 20 ms left of the update's retry budget");
  })) << ::testing::PrintToString(lines);
}

// A body is taken up to the archive's signed size, else up to the size its
// answer declared, and no further: a chunked or close-delimited body that goes
// on fails the download at the first byte too many, and is not asked again.
TEST_F(Download, ABodyLargerThanTheArchiveFailsTheDownload) {
  // The same message is due however the body is delimited, so the first three cases share it.
  const std::string signed_cap = "damaged answer: the server sent more than the archive's signed size of 60000 bytes";
  const struct {
    std::string query;
    // Without a signed size, the size declared by the answer is the limit.
    std::optional<std::uint64_t> signed_size;
    std::string message;
    std::size_t requests;
  } cases[] = {
      {"/big1.zip?body_size=100000&chunk=10000&length=chunked", 60000, signed_cap, 1},
      {"/big2.zip?body_size=100000&chunk=10000&length=none", 60000, signed_cap, 1},
      {"/big3.zip?body_size=100000", 60000, signed_cap, 1},
      // Cut, then resumed by a 206 that goes on past the total it declares.
      {"/big4.zip?body_size=100000&chunk=10000&reset_after=40000&fault_times=1&overrun=5000", std::nullopt,
       "damaged answer: the server sent more than the archive size it declared, 100000 bytes", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::size_t before = server().requests().size();
    // A new observer per case, so no signed size carries over to the case without one.
    ArchiveObserver observer;
    observer.signed_size = c.signed_size;
    auto archive = download(c.query, quick_retries(), observer);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind(), UpdateError::Kind::HttpFailed) << archive.error().debug();
    EXPECT_EQ(archive.error().message(), c.message);
    // quick_retries would allow more, so a count of 1 shows that an oversized body is not retried.
    // The second request of the last case comes from the cut, not from the overrun.
    EXPECT_EQ(requests_since(server(), before).size(), c.requests);
  }
  // Up to the signed size, a chunked body is taken whole.
  ArchiveObserver observer;
  // Equal to the body size, which shows that the limit itself is still allowed.
  observer.signed_size = 100000;
  auto archive = download("/big5.zip?body_size=100000&chunk=10000&length=chunked", quick_retries(), observer);
  ASSERT_TRUE(archive) << archive.error().debug();
  EXPECT_EQ(content_of(*archive), pattern_bytes(100000));
}

TEST_F(Download, RetryAfterIsHonouredUpToItsCap) {
  NetworkOptions network = quick_retries();
  network.retry.retry_after_cap = 1500ms;
  for (const auto& [retry_after, least, most] : {std::tuple{"1", 1000ms, 1450ms}, std::tuple{"3600", 1500ms, 1950ms}}) {
    SCOPED_TRACE(retry_after);
    const std::size_t before = server().requests().size();
    auto archive = download(
        std::string("/w") + retry_after + ".zip?body_size=100&status=503&fault_times=1&retry_after=" + retry_after,
        network);
    ASSERT_TRUE(archive) << archive.error().debug();
    const auto requests = requests_since(server(), before);
    ASSERT_EQ(requests.size(), 2u);
    const auto waited = requests[1].received - requests[0].received;
    EXPECT_GE(waited, least);
    EXPECT_LE(waited, most);
  }
}

TEST_F(Download, CancelDuringARetryPauseEndsAtOnce) {
  auto [sender, receiver] = make_event_channel();
  const std::size_t before = server().requests().size();
  std::optional<Expected<AnonymousFile, UpdateError>> result;
  std::chrono::steady_clock::time_point returned;
  std::thread transfer([&, sender = std::move(sender)] {
    // A pause of up to 20 s is asked for, much longer than the test takes, so a quick return can
    // only come from the cancel.
    result.emplace(download_archive(address("/p.zip?body_size=100&status=503&retry_after=20"), sender, stop.sender));
    returned = std::chrono::steady_clock::now();
  });
  // The request is recorded before its answer has reached the client, hence the further wait
  // before cancelling.
  ASSERT_TRUE(test::wait_until([&] { return server().requests().size() > before; }, 10s));
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  { SignalReceiver gone = std::move(stop.receiver); }
  transfer.join();
  ASSERT_TRUE(result.has_value() && !*result);
  EXPECT_EQ(result->error().kind(), UpdateError::Kind::Cancelled);
  EXPECT_LT(returned - cancelled_at, 100ms);
}

// The version document follows the same retry rule as the archive: one 503, then the body, makes
// two requests.
TEST_F(Download, TheVersionDocumentIsTriedAgain) {
  const std::size_t before = server().requests().size();
  auto document = get_version_document(server().url("/version?body=2.0&status=503&retry_after=0&fault_times=1"),
                                       stop.sender, quick_retries());
  ASSERT_TRUE(document) << document.error().debug();
  EXPECT_EQ(document->body, "2.0");
  EXPECT_EQ(requests_since(server(), before).size(), 2u);
}

// A small tmpfs as the system's temporary folder, for as long as it lives.
class SmallTempFolder {
 public:
  explicit SmallTempFolder(fs::path mount_point) : mount_point_(std::move(mount_point)) {
    fs::create_directories(mount_point_);
    // Mounting needs privileges. A failure is only recorded, so that the test can skip itself.
    mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k") == 0;
    // Changed only when the mount worked; otherwise the temporary folder stays as it was.
    if (mounted_) ::setenv("TMPDIR", mount_point_.c_str(), 1);
  }
  ~SmallTempFolder() {
    ::setenv("TMPDIR", saved_.c_str(), 1);
    // Unmounting fails while a file on the tmpfs is open, so downloads must have released theirs
    // before this object goes.
    if (mounted_) ::umount(mount_point_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path mount_point_;
  // Runs before the constructor's body replaces the variable, and copies the text, so the later
  // setenv cannot change it.
  std::string saved_ = std::getenv("TMPDIR");
  bool mounted_ = false;
};

// With a declared length the download fails before it writes, saying how much
// room it needs; without one the disk fills and the system says so.
TEST_F(Download, FullDiskIsAnIoError) {
  const fs::path mount_point = EngineFolders::root() / "small-tmp";
  SmallTempFolder small(mount_point);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/b.zip?body_size=1000000", "not enough disk space: need 976 KiB on " + mount_point.string() + ", 64 KiB free"},
      {"/b.zip?body_size=1000000&length=none", "the disk is full: cannot write in " + mount_point.string()},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query);
    {
      auto archive = download(query);
      ASSERT_FALSE(archive);
      ASSERT_EQ(archive.error().kind(), UpdateError::Kind::IoError);
      EXPECT_EQ(*archive.error().io_error(), std::errc::no_space_on_device);
      EXPECT_EQ(archive.error().message(), message);
    }
    EXPECT_TRUE(fs::is_empty(mount_point));
  }
}

// The declared length is 2^50 bytes, 1 PiB, though the body has only 1000. The check must go by
// the declared length, before the first byte is written.
TEST_F(Download, LengthBeyondAnyDiskFailsBeforeWriting) {
  auto archive = download("/b.zip?body_size=1000&length=1125899906842624");
  ASSERT_FALSE(archive);
  ASSERT_EQ(archive.error().kind(), UpdateError::Kind::IoError);
  EXPECT_TRUE(archive.error().message().starts_with("not enough disk space: need 1 PiB on "))
      << archive.error().message();
  EXPECT_EQ(progress_values(events).size(), 0u) << "nothing was written";
}

// One byte every 100 ms never trips the idle limit; the low-speed rule does.
TEST_F(Download, DrippingServerFailsAsStalled) {
  NetworkOptions quick_stall;
  // At 10 bytes a second about 4 bytes arrive in 400 ms, where 1 KiB/s would need about 410.
  quick_stall.stall_period = 400ms;
  auto archive = download("/b.zip?body_size=100&chunk=1&delay_ms=100", quick_stall);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(archive.error().message(), "download stalled: less than 1 KiB/s on average over 400 ms");
}

TEST(SizeText, BinaryUnitsRoundedDownWithOneDecimalBelowTen) {
  // The + 1 in the 1.2 GiB row makes up for the integer division by 5, which lands just below 0.2.
  // One byte under 2 GiB shows 1.9, as nothing is rounded up, and a whole number such as 1 KiB
  // drops its decimal. PiB is the largest unit, so the maximum value stays at 16383 PiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {64 * 1024, "64 KiB"},
      {300ull << 20, "300 MiB"},
      {(1ull << 30) + (1ull << 30) / 5 + 1, "1.2 GiB"},
      {(2ull << 30) - 1, "1.9 GiB"},
      {10ull << 40, "10 TiB"},
      {1ull << 50, "1 PiB"},
      {UINT64_MAX, "16383 PiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(text::size_text(bytes), text) << bytes;
}

TEST(SizeText, OneDecimalRoundedInUnitsUpToGiB) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {17, "17 bytes"},
      {1024, "1.0 KiB"},
      {4200, "4.1 KiB"},
      {(1ull << 20) - 1, "1024.0 KiB"},
      {992ull << 20, "992.0 MiB"},
      {(1ull << 30) + (1ull << 30) / 2, "1.5 GiB"},
      {3ull << 40, "3072.0 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(text::size_text(bytes, text::SizeStyle::OneDecimal), text) << bytes;
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
