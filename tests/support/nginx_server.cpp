// nginx is started and watched through POSIX processes.
#ifndef _WIN32  // whole file

#include "nginx_server.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "paths.h"

namespace quillmoor::test {

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters in place, so pattern holds the real, unique folder name
// when it is returned.
fs::path make_folder() {
  const fs::path parent = binary_dir() / "test-servers";
  fs::create_directories(parent);
  std::string pattern = (parent / "nginx-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create nginx's folder");
  return pattern;
}

}  // namespace

NginxServer::NginxServer() : folder_(make_folder()), served_root_(folder_ / "site") {
  try {
    fs::create_directories(served_root_);
    fs::create_directories(folder_ / "certificates");
    certificates_ = make_test_certificates(folder_ / "certificates");
    // Throwaway key; nginx reads it as its own user.
    fs::permissions(certificates_.server_key, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    nginx_.emplace(
        harness::LoopbackNginx::Options{.folder = folder_,
                                        .served_root = served_root_,
                                        .source_dir = source_dir(),
                                        .tls = harness::TlsFiles{certificates_.server_cert, certificates_.server_key}});
  } catch (...) {
    nginx_.reset();
    remove_folder();
    throw;
  }
}

NginxServer::~NginxServer() {
  nginx_.reset();
  remove_folder();
}

// Removal errors are ignored, as this also runs in the destructor. Clearing the path makes a
// second call do nothing.
void NginxServer::remove_folder() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
  folder_.clear();
}

}  // namespace quillmoor::test

#endif  // _WIN32
