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
// harness::LoopbackNginx runs it; this fixture gives it a folder of its own
// under the build folder and a throwaway certificate, and removes the folder
// when done. It never runs as root: when the tests do, nginx is started as
// "nobody", and the served root is readable by everyone.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "loopback_nginx.h"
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
  void stop() { nginx_->stop(); }
  // Starts a stopped nginx again on the same port, serving the same root; throws
  // when the port has been taken meanwhile. Does nothing while it runs.
  void start() { nginx_->start(); }

  int port() const { return nginx_->port(); }
  // "https://127.0.0.1:<port>", without a trailing slash.
  std::string origin() const { return nginx_->origin(); }
  // origin() + path.
  std::string url(std::string_view path) const { return nginx_->url(path); }
  // The site folder nginx serves: where scripts/publish-build writes.
  const std::filesystem::path& served_root() const { return served_root_; }
  // The certificate authority that signed nginx's certificate.
  const std::filesystem::path& ca_file() const { return certificates_.ca_cert; }

  // One line per answered request: "<request line> <status> <bytes sent> range=<Range header> connection=<serial>".
  std::string access_log() const { return nginx_->access_log(); }
  std::string error_log() const { return nginx_->error_log(); }

 private:
  void remove_folder();

  std::filesystem::path folder_;
  std::filesystem::path served_root_;
  TestCertificates certificates_;
  std::optional<harness::LoopbackNginx> nginx_;
};

}  // namespace quillmoor::test

#endif  // _WIN32
