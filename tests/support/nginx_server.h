#pragma once
// nginx is started and watched through POSIX processes.
#ifndef _WIN32  // whole file

// Debian's nginx serving the example site of serve/nginx, the very files a
// studio copies, over HTTPS on 127.0.0.1 and a free port:
//
//   NginxServer nginx;                          // started; stopped on destruction
//   publish into nginx.served_root() with scripts/publish-build
//   nginx.url("/WindowsPlayer_version.config.json")
//   NetworkOptions{.ca_file = nginx.ca_file()}  // trusts its throwaway certificate
//
// Its configuration, pid file, logs and temporary folders live in a folder of
// its own under the build folder. It never runs as root: when the tests do,
// nginx is started as "nobody", and the served root is readable by everyone.
// Should the test program die, nginx gets SIGTERM when the thread that
// started it ends.
// The site file's listen, ssl_certificate, ssl_certificate_key and root lines
// are replaced by the test's; everything else, and the snippet it includes,
// is served unchanged.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "test_server.h"

namespace quillmoor::test {

class NginxServer {
 public:
  // Starts nginx on a free port; throws with its error log when it cannot.
  NginxServer();
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Stops nginx and waits for it (the destructor does it too). Idempotent.
  void stop();
  // Starts a stopped nginx again on the same port, serving the same root; throws
  // when the port has been taken meanwhile. Does nothing while it runs.
  void start();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", without a trailing slash.
  std::string origin() const;
  // origin() + path.
  std::string url(std::string_view path) const;
  // The site folder nginx serves: where scripts/publish-build writes.
  const std::filesystem::path& served_root() const { return served_root_; }
  // The certificate authority that signed nginx's certificate.
  const std::filesystem::path& ca_file() const { return certificates_.ca_cert; }

  // One line per answered request: "<request line> <status> <bytes sent> range=<Range header>".
  std::string access_log() const;
  std::string error_log() const;

 private:
  void write_configuration() const;
  // Starts nginx on `port`; false when the port was taken meanwhile.
  bool try_start(int port);
  void remove_folder();

  std::filesystem::path folder_;
  std::filesystem::path served_root_;
  TestCertificates certificates_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmoor::test

#endif  // _WIN32
