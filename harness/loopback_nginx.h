#pragma once
// nginx is started and watched through POSIX processes.
#ifndef _WIN32  // whole file

// Debian's nginx serving the example site of serve/nginx, the very files a
// studio copies, on 127.0.0.1 and a free port: over HTTPS with the
// certificate it is given, or over plain HTTP without one (the launcher
// accepts http:// on loopback), for the tests and the benchmarks alike.
//
//   LoopbackNginx nginx({.folder = ..., .served_root = ..., .source_dir = ...});
//   publish into the served root with scripts/publish-build
//   nginx.url("/WindowsPlayer_version.config.json")
//
// Its configuration, pid file, logs and temporary folders live in `folder`,
// which the caller makes and removes. It never runs as root: when the caller
// does, nginx is started as "nobody", so `folder`'s parents and the served
// root must be readable by everyone. Should the caller die, nginx gets
// SIGTERM when the thread that started it ends.
// The site file's listen and root lines are replaced by the run's; over HTTPS
// so are its ssl_certificate and ssl_certificate_key lines, over plain HTTP
// they are left out. Everything else, and the snippet it includes, is served
// unchanged.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::harness {

struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;  // must be readable by "nobody" when the caller is root
};

class LoopbackNginx {
 public:
  struct Options {
    std::filesystem::path folder;       // nginx's own; exists
    std::filesystem::path served_root;  // the site folder
    std::filesystem::path source_dir;   // the repository, which holds serve/nginx
    std::optional<TlsFiles> tls{};      // HTTPS with these; plain HTTP without
    // Further lines of the http block, e.g. a benchmark's "limit_rate 125000000;".
    std::vector<std::string> http_directives{};
  };

  // Starts nginx on a free port; throws with its error log when it cannot.
  explicit LoopbackNginx(Options options);
  ~LoopbackNginx();
  LoopbackNginx(const LoopbackNginx&) = delete;
  LoopbackNginx& operator=(const LoopbackNginx&) = delete;

  // Stops nginx and waits for it (the destructor does it too). Idempotent.
  void stop();
  // Starts a stopped nginx again on the same port, serving the same root; throws
  // when the port has been taken meanwhile. Does nothing while it runs.
  void start();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://...", without a trailing slash.
  std::string origin() const;
  // origin() + path.
  std::string url(std::string_view path) const;

  // One line per answered request, written as the request ends (an aborted
  // transfer with the bytes actually sent):
  //   "<request line> <status> <body bytes sent> range=<Range header> connection=<serial>".
  std::filesystem::path access_log_path() const;
  std::string access_log() const;
  std::string error_log() const;

 private:
  void write_configuration() const;
  // Starts nginx on `port`; false when the port was taken meanwhile.
  bool try_start(int port);

  Options options_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmoor::harness

#endif  // _WIN32
