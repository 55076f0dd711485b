#pragma once
// How an update run talks to the network. The launcher uses the defaults; the
// tests build runs with short limits or a throwaway certificate authority.

#include <chrono>
#include <filesystem>
#include <memory>

namespace quillmoor {

class VersionPrefetch;

struct NetworkOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives no byte for this long fails.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A CA bundle trusted instead of the system's; empty for the system's.
  std::filesystem::path ca_file;
};

struct UpdateOptions {
  NetworkOptions network;
  // The version document's GET when it was started before the run (while the
  // window opens); the run takes its answer at the version check. One run only.
  std::shared_ptr<VersionPrefetch> version_prefetch;
};

}  // namespace quillmoor
