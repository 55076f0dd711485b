// nginx is started and watched through POSIX processes.
#ifndef _WIN32  // whole file

#include "loopback_nginx.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "spawn_support.h"

extern char** environ;

namespace quillmoor::harness {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;
// nginx retries a busy port for about two seconds before it gives up.
constexpr int kPortAttempts = 4;

fs::path site_file(const fs::path& source_dir) { return source_dir / "serve" / "nginx" / "quillmoor-site.conf"; }
fs::path files_snippet(const fs::path& source_dir) { return source_dir / "serve" / "nginx" / "quillmoor-files.conf"; }

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A double-quoted nginx string.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  const auto port = free_loopback_port();
  if (!port) throw std::runtime_error("no free port on 127.0.0.1");
  return *port;
}

// The first word of a configuration line, after its indentation.
std::string directive_of(const std::string& line) {
  std::istringstream words(line);
  std::string first;
  words >> first;
  return first;
}

// The first listen line on the run's address: over HTTPS it keeps its
// parameters (ssl, http2), over plain HTTP it has none.
std::string loopback_listen(const std::string& line, int port, bool tls) {
  std::string parameters = ";";
  if (tls) {
    std::istringstream words(line);
    std::string word, address;
    words >> word >> address;
    std::getline(words, parameters);
  }
  return "listen 127.0.0.1:" + std::to_string(port) + parameters;
}

// The studio's site file with the run's address, certificate and root. Every
// replaced directive must be there exactly once (listen at least once), so a
// changed site file fails here rather than serving something else.
std::string site_for_loopback(const fs::path& site, int port, const std::optional<TlsFiles>& tls,
                              const fs::path& root) {
  std::istringstream lines(read_text(site));
  std::string out;
  int listens = 0, certificate_lines = 0, key_lines = 0, root_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string directive = directive_of(line);
    const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
    if (directive == "listen") {
      // Loopback only: the others (IPv6) are left out.
      if (listens++ == 0) out += indent + loopback_listen(line, port, tls.has_value()) + "\n";
    } else if (directive == "ssl_certificate") {
      ++certificate_lines;
      if (tls) out += indent + "ssl_certificate " + quoted(tls->certificate) + ";\n";
    } else if (directive == "ssl_certificate_key") {
      ++key_lines;
      if (tls) out += indent + "ssl_certificate_key " + quoted(tls->key) + ";\n";
    } else if (directive == "root") {
      ++root_lines;
      out += indent + "root " + quoted(root) + ";\n";
    } else {
      out += line + "\n";
    }
  }
  if (listens == 0 || certificate_lines != 1 || key_lines != 1 || root_lines != 1) {
    throw std::runtime_error(site.string() +
                             ": expected listen lines and one line each of ssl_certificate, "
                             "ssl_certificate_key and root");
  }
  return out;
}

fs::path nginx_program() {
  for (const fs::path candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("nginx is missing (Debian package nginx; scripts/setup installs it)");
}

// The user nginx runs as when the caller is root: it must not be root.
struct Account {
  uid_t uid;
  gid_t gid;
};
Account unprivileged_account() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) throw std::runtime_error("no user 'nobody' to run nginx as");
  return {entry->pw_uid, entry->pw_gid};
}

}  // namespace

LoopbackNginx::LoopbackNginx(Options options) : options_(std::move(options)) {
  const fs::path& folder = options_.folder;
  // nginx may run as another user, who must reach the files below.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"conf/snippets", "conf/sites-enabled", "logs", "temp"}) {
    fs::create_directories(folder / sub);
  }
  const fs::path snippet = files_snippet(options_.source_dir);
  fs::copy_file(snippet, folder / "conf" / "snippets" / snippet.filename(), fs::copy_options::overwrite_existing);
  if (::geteuid() == 0) {
    const Account account = unprivileged_account();
    for (const char* writable : {"logs", "temp"}) {
      if (::chown((folder / writable).c_str(), account.uid, account.gid) != 0) {
        throw std::runtime_error("cannot hand nginx's " + std::string(writable) + " folder to 'nobody'");
      }
    }
  }
  write_configuration();
  start();
}

LoopbackNginx::~LoopbackNginx() { stop(); }

void LoopbackNginx::write_configuration() const {
  const fs::path logs = options_.folder / "logs";
  const fs::path temp = options_.folder / "temp";
  std::ostringstream conf;
  conf << "# Written for a run on loopback: a studio's nginx.conf in small, with every path in this folder.\n"
       << "worker_processes 1;\n"
       << "daemon off;\n"
       << "pid " << quoted(logs / "nginx.pid") << ";\n"
       << "lock_file " << quoted(logs / "nginx.lock") << ";\n"
       << "error_log " << quoted(logs / "error.log") << " info;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "    include /etc/nginx/mime.types;\n"
       << "    default_type application/octet-stream;\n"
       // Compression on for every type, more than Debian's own nginx.conf
       // does: the site must turn it off for what it serves.
       << "    gzip on;\n"
       << "    gzip_types *;\n"
       << "    gzip_min_length 1;\n"
       << "    gzip_proxied any;\n"
       << "    log_format quillmoor '$request $status $body_bytes_sent range=$http_range connection=$connection';\n"
       << "    access_log " << quoted(access_log_path()) << " quillmoor;\n"
       << "    client_body_temp_path " << quoted(temp / "body") << ";\n"
       << "    proxy_temp_path " << quoted(temp / "proxy") << ";\n"
       << "    fastcgi_temp_path " << quoted(temp / "fastcgi") << ";\n"
       << "    uwsgi_temp_path " << quoted(temp / "uwsgi") << ";\n"
       << "    scgi_temp_path " << quoted(temp / "scgi") << ";\n";
  for (const std::string& directive : options_.http_directives) conf << "    " << directive << "\n";
  conf << "    include sites-enabled/" << site_file(options_.source_dir).filename().string() << ";\n"
       << "}\n";
  write_text(options_.folder / "conf" / "nginx.conf", conf.str());
}

void LoopbackNginx::start() {
  if (pid_ > 0) return;
  if (port_ != 0) {
    // Again on its port, so that addresses handed out before stay valid.
    if (!try_start(port_)) throw std::runtime_error("nginx's port " + std::to_string(port_) + " was taken");
    return;
  }
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (try_start(free_port())) return;
  }
  port_ = 0;
  throw std::runtime_error("nginx found no free port:\n" + error_log());
}

bool LoopbackNginx::try_start(int port) {
  port_ = port;
  const fs::path site = site_file(options_.source_dir);
  write_text(options_.folder / "conf" / "sites-enabled" / site.filename(),
             site_for_loopback(site, port_, options_.tls, options_.served_root));

  // setpriv (util-linux) drops root and has nginx stopped should the caller
  // die without stopping it.
  std::vector<std::string> arguments = {"setpriv", "--pdeathsig", "TERM"};
  if (::geteuid() == 0) {
    const Account account = unprivileged_account();
    arguments.insert(arguments.end(), {"--reuid=" + std::to_string(account.uid),
                                       "--regid=" + std::to_string(account.gid), "--clear-groups"});
  }
  const fs::path logs = options_.folder / "logs";
  arguments.insert(arguments.end(),
                   {nginx_program().string(), "-p", options_.folder.string() + "/", "-c",
                    (options_.folder / "conf" / "nginx.conf").string(), "-e", (logs / "error.log").string()});
  auto argv = c_strings(arguments);
  const fs::path error_file = logs / "error.log";
  const std::size_t log_before = read_text(error_file).size();

  SpawnActions actions;
  const std::string console = (logs / "console.txt").string();
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a master that will not stop goes with its worker.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = ::posix_spawnp(&pid_, argv[0], actions.get(), &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + arguments.front());
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (read_text(error_file).find("Address already in use", log_before) != std::string::npos) return false;
      throw std::runtime_error("nginx ended at start:\n" + error_log());
    }
    // nginx writes its pid file once it holds its port: a connection before
    // that could reach whoever took the port meanwhile.
    if (!read_text(logs / "nginx.pid").empty() && accepts_connections(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  stop();
  throw std::runtime_error("nginx did not listen within 10 s:\n" + error_log());
}

void LoopbackNginx::stop() {
  if (pid_ <= 0) return;
  // Fast shutdown: the master ends its worker, then itself.
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (reaped == 0) {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::string LoopbackNginx::origin() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackNginx::url(std::string_view path) const { return origin() + std::string(path); }

fs::path LoopbackNginx::access_log_path() const { return options_.folder / "logs" / "access.log"; }

std::string LoopbackNginx::access_log() const { return read_text(access_log_path()); }

std::string LoopbackNginx::error_log() const {
  return read_text(options_.folder / "logs" / "error.log") + read_text(options_.folder / "logs" / "console.txt");
}

}  // namespace quillmoor::harness

#endif  // _WIN32
