// The loopback test server is started and watched through POSIX processes.
#ifndef _WIN32  // whole file

#include "test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "paths.h"

// POSIX leaves this declaration to the program; it hands this process's environment to the server.
extern char** environ;

namespace quillmoor::test {

namespace {

namespace fs = std::filesystem;

// Owns one end of a pipe.
class Fd {
 public:
  // A negative number means that no descriptor is held.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Storing -1 after closing makes repeated calls harmless; otherwise a reused descriptor number
  // could be closed by mistake.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A pipe whose ends are closed in every program this one starts, so no other
// child keeps a copy open by accident.
std::pair<int, int> make_pipe() {
  // ends[0] is for reading and ends[1] for writing, and the pair is returned in that order.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {ends[0], ends[1]};
}

// Each server gets its own folder, so servers running side by side do not share logs or routes.
fs::path make_work_folder() {
  const fs::path parent = binary_dir() / "test-servers";
  fs::create_directories(parent);
  std::string pattern = (parent / "server-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create the test server's folder");
  return pattern;
}

// Collects output until a newline arrives, since the port may come in several pieces. Text after
// the newline may be included; the caller's number parsing stops before it.
std::string read_port_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the test server did not report its port in time");
    pollfd waiting{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check instead of failing here.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Zero bytes mean end-of-file: every write end is closed, so the server has ended. This works
    // only because the parent closes its own write end first.
    if (got <= 0) throw std::runtime_error("the test server ended before reporting its port");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line;
}

// Inside single quotes the shell treats everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The tool's output is discarded, so the exception carries the command to make a failure
// traceable.
void run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& folder, int server_days) {
  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const fs::path ca_key = folder / "ca.key";
  const fs::path request = folder / "server.csr";
  const fs::path extensions = folder / "server.ext";
  std::ofstream(extensions) << "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  run_openssl("req -x509 " + ec + "-days 2 -subj '/CN=Quill Moor Test CA' -keyout " + shell_quote(ca_key) + " -out " +
              shell_quote(files.ca_cert) +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run_openssl("req " + ec + "-subj /CN=127.0.0.1 -keyout " + shell_quote(files.server_key) + " -out " +
              shell_quote(request));
  run_openssl("x509 -req -days " + std::to_string(server_days) + " -in " + shell_quote(request) + " -CA " +
              shell_quote(files.ca_cert) + " -CAkey " + shell_quote(ca_key) + " -set_serial 1 -extfile " +
              shell_quote(extensions) + " -out " + shell_quote(files.server_cert));
  return files;
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : work_(make_work_folder()), tls_(options.tls.has_value()) {
  std::vector<std::string> arguments = {"python3",
                                        (source_dir() / "tests" / "support" / "test_server.py").string(),
                                        "--log",
                                        (work_ / "requests.jsonl").string(),
                                        "--routes",
                                        (work_ / "routes.json").string(),
                                        "--sent",
                                        (work_ / "sent.log").string(),
                                        "--exit-with-stdin"};
  if (!options.files.empty()) arguments.insert(arguments.end(), {"--files", options.files.string()});
  if (options.tls) {
    arguments.insert(arguments.end(),
                     {"--tls-cert", options.tls->server_cert.string(), "--tls-key", options.tls->server_key.string()});
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto [port_read, port_write] = make_pipe();
  Fd read_end(port_read);
  Fd write_end(port_write);
  // The server's stdin is the read end of a pipe only this process writes to:
  // when this process ends, however it ends (even SIGKILL), the server reads
  // end-of-file and exits, instead of living on and holding ctest's output
  // pipe open until ctest's time-out.
  const auto [lifeline_read, lifeline_write] = make_pipe();
  Fd lifeline_child_end(lifeline_read);
  lifeline_ = lifeline_write;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, lifeline_child_end.get(), STDIN_FILENO);
  const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    shut_down();
    throw std::runtime_error("cannot start python3 for the test server");
  }
  write_end.reset();
  lifeline_child_end.reset();
  try {
    port_ = std::stoi(read_port_line(read_end.get(), std::chrono::seconds(10)));
  } catch (...) {
    shut_down();
    throw;
  }
}

TestServer::~TestServer() { shut_down(); }

// Stops and reaps the server before removing its folder, so it cannot write there during the
// removal. Each member is reset once released, so a second call does nothing, and this also works
// after a failed start.
void TestServer::shut_down() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal may interrupt the wait; retrying keeps the server from staying a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (lifeline_ >= 0) ::close(lifeline_);
  lifeline_ = -1;
  std::error_code ignored;
  if (!work_.empty()) fs::remove_all(work_, ignored);
  work_.clear();
}

std::string TestServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

void TestServer::set_routes(const std::string& json) {
  const fs::path staged = work_ / "routes.json.new";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // rename. The rename stays in one folder and replaces the old routes in a single step.
  std::ofstream(staged, std::ios::binary) << json;
  fs::rename(staged, work_ / "routes.json");  // the server never reads half a file
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::vector<RecordedRequest> recorded;
  std::ifstream log(work_ / "requests.jsonl");
  for (std::string line; std::getline(log, line);) {
    const auto entry = nlohmann::json::parse(line);
    const std::chrono::duration<double> since_epoch(entry.at("time").get<double>());
    RecordedRequest request{entry.at("method"),
                            entry.at("path"),
                            {},
                            std::chrono::system_clock::time_point(
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
    for (const auto& [name, value] : entry.at("headers").items()) request.headers[name] = value;
    recorded.push_back(std::move(request));
  }
  return recorded;
}

std::uint64_t TestServer::bytes_sent() const {
  std::uint64_t total = 0;
  std::ifstream log(work_ / "sent.log");
  // Each line is "<bytes> <path>".
  for (std::string line; std::getline(log, line);) total += std::stoull(line);
  return total;
}

// Keeps the unreserved URL characters and writes every other byte as % and two hex digits: "a b/c"
// becomes "a%20b%2Fc". Multi-byte UTF-8 characters are escaped byte by byte.
std::string query_escape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and give a negative
  // index in the shift below.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// Writes the high half of each byte first and keeps leading zeros, so bytes 15 and 160 give "0fa0"
// and the result is twice as long as the input.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace quillmoor::test

#endif  // _WIN32
