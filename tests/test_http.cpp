// Needs the loopback test server (POSIX processes); the Windows build covers the network path in its whole-update run
// under Wine.
#ifndef _WIN32  // whole file

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "child_process.h"
#include "engine_support.h"
#include "file_contents.h"
#include "loopback_port.h"
#include "net/http.h"
#include "spawn_support.h"
#include "test_environment.h"
#include "test_server.h"

extern char** environ;

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using test::pattern_bytes;
using test::TestServer;

// The stop signal as the pipeline sees it; cancel() drops its only receiver.
struct StopSignal {
  Signal signal = make_signal();
  // Initialized by moving out of signal, so it must stay declared after it. Holding the receiver
  // in an optional lets cancel() destroy it while the sender stays usable.
  std::optional<SignalReceiver> receiver{std::move(signal.receiver)};
  void cancel() { receiver.reset(); }
};

// What one transfer delivered. Only pieces is atomic, because expect_prompt_cancel reads it while
// the transfer runs on another thread; total and body may be read there only after the join.
struct Fetched {
  // Empty until announced, which differs from an announced 0.
  std::optional<std::uint64_t> total;
  std::string body;
  std::atomic<int> pieces{0};
};

Expected<http::ResponseHead, UpdateError> fetch(const std::string& address, Fetched& into, const SignalSender& stop,
                                                const NetworkOptions& options = {}) {
  http::BodyHandlers handlers;
  handlers.on_total = [&into](std::uint64_t total) {
    EXPECT_FALSE(into.total.has_value()) << "total announced twice";
    into.total = total;
  };
  handlers.on_piece = [&into](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    EXPECT_TRUE(into.total.has_value()) << "piece before the total";
    into.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++into.pieces;
    return {};
  };
  return http::get(address, stop, handlers, options);
}

// One server serves the whole suite, while stop and fetched are new for each test because the
// framework builds a fixture object per test. Tests that look at the recorded requests start a
// server of their own, so that they see no one else's.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer& server() { return *server_; }

  StopSignal stop;
  Fetched fetched;

 private:
  static TestServer* server_;
};
TestServer* HttpClient::server_ = nullptr;

TEST_F(HttpClient, StreamsTheBodyInPiecesAfterItsTotal) {
  // Three chunks of 20000 bytes, sent with pauses, must arrive as at least three pieces. More are
  // allowed, since the network may split them further.
  auto head = fetch(server().url("/archive?body_size=60000&chunk=20000&delay_ms=20&content_type=application/zip"),
                    fetched, stop.signal.sender);
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_type, "application/zip");
  EXPECT_EQ(fetched.total, 60000u);
  EXPECT_EQ(fetched.body, pattern_bytes(60000));
  EXPECT_GE(fetched.pieces, 3);
}

TEST_F(HttpClient, TotalIsZeroWhenTheLengthIsUnknown) {
  for (const char* length : {"none", "chunked"}) {
    SCOPED_TRACE(length);
    Fetched unknown;
    auto head =
        fetch(server().url(std::string("/a?body_size=5000&chunk=1000&length=") + length), unknown, stop.signal.sender);
    ASSERT_TRUE(head) << head.error().debug();
    EXPECT_EQ(unknown.total, 0u);
    EXPECT_EQ(unknown.body, pattern_bytes(5000));
  }
}

TEST_F(HttpClient, EmptyBodyAnnouncesItsTotalWithoutPieces) {
  auto head = fetch(server().url("/empty"), fetched, stop.signal.sender);
  ASSERT_TRUE(head) << head.error().debug();
  // An announced 0, not a missing value: the total handler runs even when no piece follows.
  EXPECT_EQ(fetched.total, 0u);
  EXPECT_EQ(fetched.pieces, 0);
}

// The message takes the reason phrase the server sent, as with Gone Fishing, and ends after the
// number when there is none, as with 599. A 302 without a location can't be followed, so it counts
// as a final status.
TEST_F(HttpClient, StatusOutsideTwoHundredsIsAnErrorNamingIt) {
  const struct {
    std::string query;
    long status;
    std::string message;
  } cases[] = {
      {"status=404&body=not%20here", 404, "HTTP status 404 Not Found"},
      {"status=500&body=oops", 500, "HTTP status 500 Internal Server Error"},
      {"status=503", 503, "HTTP status 503 Service Unavailable"},
      {"status=410&reason=Gone%20Fishing&body=x", 410, "HTTP status 410 Gone Fishing"},
      {"status=304", 304, "HTTP status 304 Not Modified"},
      {"status=302&body=no%20location", 302, "HTTP status 302 Found"},
      {"status=599&body=x", 599, "HTTP status 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Fetched page;
    auto head = fetch(server().url("/doc?" + c.query), page, stop.signal.sender);
    ASSERT_FALSE(head);
    ASSERT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(head.error().http_error()->status, c.status);
    EXPECT_EQ(head.error().message(), c.message);
    EXPECT_EQ(page.pieces, 0) << "an error page is never handed on";
  }
}

TEST_F(HttpClient, OtherSuccessStatusesAreAccepted) {
  for (const char* status : {"201", "204", "299"}) {
    SCOPED_TRACE(status);
    Fetched page;
    // Only the status is checked, because a 204 response carries no body even though the query
    // asks for one.
    auto head = fetch(server().url(std::string("/doc?body=ok&status=") + status), page, stop.signal.sender);
    ASSERT_TRUE(head) << head.error().debug();
    EXPECT_EQ(head->status, std::stol(status));
  }
}

TEST_F(HttpClient, FollowsRedirectsAndChecksTheFinalStatus) {
  // Escaped so that the target's own query stays inside the location parameter instead of being
  // read as part of the outer one.
  const std::string target = test::query_escape("/moved?body=arrived");
  auto head = fetch(server().url("/old?status=301&location=" + target), fetched, stop.signal.sender);
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_EQ(fetched.body, "arrived");

  Fetched missing;
  // The redirect itself succeeds here; the error comes from the status of the page it leads to.
  auto gone = fetch(server().url("/old?location=" + test::query_escape("/x?status=404")), missing, stop.signal.sender);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "HTTP status 404 Not Found");
}

TEST_F(HttpClient, OnlyHttpsLeavesThisMachine) {
  // Refused before any connection is tried, so these addresses need no network.
  for (const char* address : {"http://quillmoor.example/v", "http://127.0.0.1.quillmoor.example/v", "ftp://127.0.0.1/v",
                              "file:///etc/hostname"}) {
    Fetched refused;
    auto head = fetch(address, refused, stop.signal.sender);
    ASSERT_FALSE(head) << address;
    EXPECT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed) << address;
    EXPECT_EQ(head.error().http_error()->curl_code, CURLE_UNSUPPORTED_PROTOCOL) << address;
    EXPECT_NE(head.error().message().find("only https"), std::string::npos) << head.error().message();
    EXPECT_EQ(refused.pieces, 0) << address;
  }
  Fetched local;
  auto head = fetch("http://localhost:" + std::to_string(server().port()) + "/v?body=here", local, stop.signal.sender);
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_EQ(local.body, "here");
}

// Each hop of a redirect chain that started on loopback is held to the same
// rule: plain HTTP may go to this machine only. The refused hops are IP
// literals, so no name lookup is needed, and the refusal comes before any
// connection is tried.
TEST_F(HttpClient, PlainHttpStaysOnThisMachineThroughEveryRedirect) {
  const std::string back_home = server().url("/home?body=home");
  // The third target is a local hop that redirects outward itself, so the rule has to hold at the
  // second redirect and not only at the first.
  for (const std::string& target :
       {std::string("http://192.0.2.1:9/build.zip"), std::string("http://[2001:db8::1]:9/build.zip"),
        server().url("/hop?location=") + test::query_escape("http://192.0.2.1:9/second-hop")}) {
    SCOPED_TRACE(target);
    Fetched refused;
    const auto start = std::chrono::steady_clock::now();
    // The third target already holds an escaped address and is escaped again as a whole. Each hop
    // undoes one layer, so the inner address reaches the second hop intact.
    auto head = fetch(server().url("/first?location=" + test::query_escape(target)), refused, stop.signal.sender);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(head.error().http_error()->curl_code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_NE(head.error().message().find("refusing http://"), std::string::npos) << head.error().message();
    EXPECT_EQ(refused.pieces, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused, not left to time out";
  }
  // The counterpart: a redirect from loopback to loopback over plain HTTP still works.
  Fetched local;
  auto head = fetch(server().url("/first?location=" + test::query_escape(back_home)), local, stop.signal.sender);
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_EQ(local.body, "home");
}

// A server that drips a byte now and then keeps the idle limit from tripping;
// the caller's own limits end the transfer, saying which limit it was.
TEST_F(HttpClient, CallerLimitsEndADrippingTransferNamingTheLimit) {
  // A query for the server, the limits to apply, and the expected error text.
  struct Case {
    const char* query;
    http::TransferLimits limits;
    const char* message;  // empty: the transfer completes
  };
  http::TransferLimits whole;
  // The first row needs about 4 s for its 40 pieces at 100 ms each and so hits this limit; the
  // second needs about 100 ms and completes.
  whole.whole_transfer = 500ms;
  http::TransferLimits low_speed;
  // At least 1024 bytes a second, averaged over 500 ms. The third row sends 20 bytes every 100 ms,
  // or 200 a second, and fails. The fourth sends 300, or 3000 a second, and passes.
  low_speed.low_speed = http::TransferLimits::LowSpeed{1024, 500ms};
  const std::vector<Case> cases = {
      {"body_size=40&chunk=1&delay_ms=100", whole, "the request took longer than its limit of 500 ms"},
      {"body_size=10&chunk=1&delay_ms=10", whole, ""},
      {"body_size=2000&chunk=20&delay_ms=100", low_speed, "download stalled: less than 1 KiB/s on average over 500 ms"},
      // 3000 bytes a second over more than two periods.
      {"body_size=3600&chunk=300&delay_ms=100", low_speed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Fetched into;
    // on_total stays unset here, so http::get has to cope with a missing total handler.
    http::BodyHandlers handlers;
    handlers.on_piece = [&into](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
      into.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    const auto start = std::chrono::steady_clock::now();
    auto head = http::get(server().url(std::string("/drip?") + c.query), stop.signal.sender, handlers, {}, c.limits);
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(head) << head.error().debug();
      continue;
    }
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(head.error().http_error()->curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(head.error().message(), c.message);
    // The limit must not trip early. The upper bound below is half of the 10 s that the slow third
    // row would take if left to finish.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(HttpClient, EndlessRedirectsFail) {
  server().set_routes(R"({"/loop": {"location": "/loop"}})");
  auto head = fetch(server().url("/loop"), fetched, stop.signal.sender);
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
  // loop route would stay on the shared server for later tests.
  server().set_routes("{}");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(head.error().http_error()->curl_code, CURLE_TOO_MANY_REDIRECTS);
}

TEST_F(HttpClient, BodiesThatBreakOffFail) {
  // Two ways to break off: the first announces 5000 bytes but sends 3000, the second resets the
  // connection after 40000 of 300000. libcurl reports them with different codes, and both must
  // come through unchanged.
  const struct {
    const char* query;
    int curl_code;
  } cases[] = {
      {"body_size=3000&length=5000", CURLE_PARTIAL_FILE},
      {"body_size=300000&reset_after=40000", CURLE_RECV_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Fetched partial;
    auto head = fetch(server().url(std::string("/a?") + c.query), partial, stop.signal.sender);
    ASSERT_FALSE(head);
    ASSERT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(head.error().http_error()->curl_code, c.curl_code);
    EXPECT_FALSE(head.error().message().empty());
  }
}

TEST_F(HttpClient, RefusedConnectionFails) {
  // Filled from a server that lives only for the block below, so that nothing is listening on the
  // port when the request is made.
  int closed_port = 0;
  { closed_port = TestServer().port(); }
  auto head = fetch("http://127.0.0.1:" + std::to_string(closed_port) + "/v", fetched, stop.signal.sender);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(head.error().http_error()->curl_code, CURLE_COULDNT_CONNECT);
}

TEST_F(HttpClient, SilentServerFailsAfterTheIdleLimit) {
  NetworkOptions short_idle;
  short_idle.idle_timeout = 300ms;
  // The idle limit has to cover both silences: before the headers arrive, and in the middle of a
  // body after 100 of 1000 bytes.
  for (const char* query : {"stall_before_headers=1", "body_size=1000&stall_after=100"}) {
    SCOPED_TRACE(query);
    Fetched stalled;
    const auto start = std::chrono::steady_clock::now();
    auto head = fetch(server().url(std::string("/a?") + query), stalled, stop.signal.sender, short_idle);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(head);
    ASSERT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(head.error().http_error()->curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(head.error().message(), "no data received for 300 ms");
    // The limit must run its full length, so a failure that comes sooner would not pass as a
    // time-out.
    EXPECT_GE(waited, 300ms);
  }
}

TEST_F(HttpClient, PieceHandlerErrorStopsTheTransfer) {
  http::BodyHandlers handlers;
  int pieces = 0;
  handlers.on_piece = [&pieces](std::span<const std::byte>) -> Expected<void, UpdateError> {
    ++pieces;
    // This error must come back as it is, an IoError, and not as the HTTP failure of a transfer
    // that was cut short.
    return unexpected(UpdateError::io(std::make_error_code(std::errc::no_space_on_device)));
  };
  auto head = http::get(server().url("/a?body_size=100000&chunk=10000&delay_ms=5"), stop.signal.sender, handlers, {});
  ASSERT_FALSE(head);
  ASSERT_EQ(head.error().kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(*head.error().io_error(), std::errc::no_space_on_device);
  // Ten chunks were on offer, so a count of 1 shows that the handler isn't called again after its
  // error.
  EXPECT_EQ(pieces, 1);
}

TEST_F(HttpClient, AlreadyCancelledStartsNothing) {
  // A server of its own, so that an empty request list proves this call never reached it.
  TestServer own;
  stop.cancel();
  auto head = fetch(own.url("/v?body=1"), fetched, stop.signal.sender);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), UpdateError::Kind::Cancelled);
  EXPECT_TRUE(own.requests().empty());
}

// The cancel arrives from another thread while the server is silent, once
// `pieces` pieces have arrived.
void expect_prompt_cancel(const std::string& address, int pieces, const NetworkOptions& options = {}) {
  StopSignal stop;
  Fetched fetched;
  std::atomic<bool> started{false};
  std::optional<Expected<http::ResponseHead, UpdateError>> result;
  std::chrono::steady_clock::time_point returned;
  std::thread transfer([&] {
    started = true;
    result.emplace(fetch(address, fetched, stop.signal.sender, options));
    returned = std::chrono::steady_clock::now();
  });
  // With pieces at 0 there is no sign from the server to wait for, so the started flag and the
  // pause below have to do.
  ASSERT_TRUE(test::wait_until([&] { return started.load() && fetched.pieces.load() >= pieces; }, 5s));
  std::this_thread::sleep_for(100ms);  // well into the silence
  // Taken before cancel(), so the measured time includes the signal itself. The transfer thread
  // notes its own return, which keeps the cost of the join out of the 100 ms.
  const auto cancelled_at = std::chrono::steady_clock::now();
  stop.cancel();
  transfer.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), UpdateError::Kind::Cancelled);
  EXPECT_LT(returned - cancelled_at, 100ms);
  // No further piece may be handed on after the cancel.
  EXPECT_EQ(fetched.pieces.load(), pieces);
}

TEST_F(HttpClient, CancelEndsAStalledTransferAtOnce) {
  expect_prompt_cancel(server().url("/a?stall_before_headers=1"), 0);
  // The 100 bytes sent before the stall are expected as one piece, and the cancel waits for it.
  expect_prompt_cancel(server().url("/a?body_size=1000&stall_after=100"), 1);
}

TEST_F(HttpClient, AsksForNoCompressedTransfer) {
  TestServer own;
  auto head = fetch(own.url("/v?body=1"), fetched, stop.signal.sender);
  ASSERT_TRUE(head) << head.error().debug();
  const auto requests = own.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The recorded path leaves out the query string.
  EXPECT_EQ(requests[0].path, "/v");
  EXPECT_EQ(requests[0].headers.count("Accept-Encoding"), 0u);
}

// The same client against a TLS server whose certificate comes from a test authority made for this
// run. Folder, certificates and server are built once for the suite, in that order, since each
// needs the one before.
class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() / "quillmoor-https-XXXXXX");
    // mkdtemp writes the final name over the XXXXXX in place, so it needs a string it can change;
    // the result is then stored back as the real folder.
    std::string pattern = folder_->string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    *folder_ = pattern;
    certificates_ = new test::TestCertificates(test::make_test_certificates(*folder_));
    server_ = new TestServer(TestServer::Options{{}, *certificates_});
  }
  static void TearDownTestSuite() {
    // The server goes first, while its certificate files still exist. The path object goes last
    // because remove_all still reads it.
    delete server_;
    delete certificates_;
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }

  // The test authority is known only through these options; a fetch with default options doesn't
  // trust the server.
  static NetworkOptions trusting_test_ca() {
    NetworkOptions options;
    options.ca_file = certificates_->ca_cert;
    return options;
  }

  static std::filesystem::path* folder_;
  static test::TestCertificates* certificates_;
  static TestServer* server_;
  StopSignal stop;
  Fetched fetched;
};
std::filesystem::path* HttpsClient::folder_ = nullptr;
test::TestCertificates* HttpsClient::certificates_ = nullptr;
TestServer* HttpsClient::server_ = nullptr;

TEST_F(HttpsClient, TrustedCertificateWorks) {
  auto head = fetch(server_->url("/v?body=1.2.3"), fetched, stop.signal.sender, trusting_test_ca());
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_EQ(fetched.body, "1.2.3");
}

TEST_F(HttpsClient, UntrustedCertificateFails) {
  // The same server and request as in the test above, but without the test authority. The failure
  // comes during the handshake, so no piece of the body is handed on.
  auto head = fetch(server_->url("/v?body=1.2.3"), fetched, stop.signal.sender);
  ASSERT_FALSE(head);
  ASSERT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(head.error().http_error()->curl_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetched.pieces, 0);
}

// The target is on loopback, where a transfer that starts with plain HTTP may go. Having started
// with HTTPS, the transfer must not step down even there.
TEST_F(HttpsClient, RedirectToPlainHttpIsRefused) {
  TestServer plain;
  const std::string target = test::query_escape(plain.url("/v?body=downgraded"));
  auto head = fetch(server_->url("/old?location=" + target), fetched, stop.signal.sender, trusting_test_ca());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
  EXPECT_EQ(head.error().http_error()->curl_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(fetched.body, "");
}

TEST_F(HttpsClient, CancelEndsAStalledTlsTransferAtOnce) {
  // The cancel has to be as prompt when the silent connection is encrypted.
  expect_prompt_cancel(server_->url("/a?body_size=1000&stall_after=100"), 1, trusting_test_ca());
}

// Debian's tinyproxy on a loopback port, asking for a login; the test's own
// process, ended with the test.
class LoginProxy {
 public:
  LoginProxy() {
    port_ = harness::free_loopback_port().value_or(0);
    std::filesystem::create_directories(folder_.path());
    const auto config = folder_.path() / "tinyproxy.conf";
    test::write_file(config, "Port " + std::to_string(port_) +
                                 "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth quill moor\nLogLevel Critical\n");
    std::vector<std::string> args{"tinyproxy", "-d", "-c", config.string()};
    std::vector<char*> argv = harness::c_strings(args);
    if (::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 500 && !harness::accepts_connections(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LoginProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  LoginProxy(const LoginProxy&) = delete;
  LoginProxy& operator=(const LoginProxy&) = delete;

  bool running() const { return pid_ > 0 && harness::accepts_connections(port_); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test::ScratchFolder folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// On Linux the environment's proxies stand as libcurl reads them; a login
// asked for by one, to CONNECT (HTTPS) or to the request itself (plain HTTP),
// has a failure of its own.
TEST_F(HttpsClient, AProxyThatAsksForALoginEndsInItsOwnFailure) {
  LoginProxy proxy;
  ASSERT_TRUE(proxy.running()) << "tinyproxy (tinyproxy-bin) did not start";
  const test::ScopedEnvironmentVariable https_proxy("https_proxy", proxy.address());
  const test::ScopedEnvironmentVariable http_proxy("http_proxy", proxy.address());
  const test::ScopedEnvironmentVariable no_proxy("no_proxy", std::nullopt);
  TestServer plain;
  for (const std::string& address : {server_->url("/v?body=1.2.3"), plain.url("/v?body=1.2.3")}) {
    SCOPED_TRACE(address);
    Fetched nothing;
    auto head = fetch(address, nothing, stop.signal.sender, trusting_test_ca());
    ASSERT_FALSE(head);
    ASSERT_EQ(head.error().kind(), UpdateError::Kind::HttpFailed);
    EXPECT_EQ(head.error().message(), "the proxy asks for a login (407)");
    EXPECT_EQ(head.error().http_error()->status, 407);
    EXPECT_EQ(nothing.body, "");
  }
}

}  // namespace
}  // namespace quillmoor

#endif  // _WIN32
