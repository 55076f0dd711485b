#pragma once
// The loopback test server is started and watched through POSIX processes.
#ifndef _WIN32  // whole file

// A loopback HTTP(S) server for tests: runs tests/support/test_server.py in a
// child process on 127.0.0.1 and a free port, and stops it on destruction.
//
//   TestServer server;                                   // plain HTTP
//   server.url("/v?body=1.0&content_type=text/plain");   // answer set by the query
//   server.url("/files/build.zip");                      // a file of Options::files
//
// The query parameters (status, body, body_hex, body_size, file, content_type,
// location, length=none|chunked|N, chunk, delay_ms, stall_before_headers,
// head_delay_ms, stall_after, reset_after, retry_after, fault_times, fault_on,
// fault_every, and the byte-range ones: etag, last_modified, ranges,
// range_shift, overrun, overrun_on, then_file) are
// documented at the top of test_server.py. Range requests are answered 206.
// Fixed answers for a path can also be written into the routes file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::test {

// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost that it signed.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Makes the certificates with the openssl tool in `folder` (which must exist).
// The server's is valid for `server_days` from now; -1 gives one that has expired.
TestCertificates make_test_certificates(const std::filesystem::path& folder, int server_days = 2);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::chrono::system_clock::time_point received;  // when the server had read the request
};

class TestServer {
 public:
  struct Options {
    std::filesystem::path files;          // served under /files/ and by ?file=
    std::optional<TestCertificates> tls;  // HTTPS when set
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string origin() const;
  // origin() + path_and_query.
  std::string url(std::string_view path_and_query) const;

  // Fixed answers for paths: {"/path": {"param": "value", ...}, ...} as JSON text.
  void set_routes(const std::string& json);
  // Every request served so far, in order.
  std::vector<RecordedRequest> requests() const;
  // Body bytes sent in all answers so far.
  std::uint64_t bytes_sent() const;

 private:
  void shut_down();
  std::filesystem::path work_;  // routes and request log
  bool tls_ = false;
  pid_t pid_ = -1;
  int lifeline_ = -1;  // write end of the server's stdin: the server exits when it closes
  int port_ = 0;
};

// Percent-encodes everything but unreserved characters, for query values.
std::string query_escape(std::string_view text);
// Lower-case hex of the bytes, for body_hex.
std::string hex(std::string_view bytes);

}  // namespace quillmoor::test

#endif  // _WIN32
