#pragma once
// How an update run talks to the network. The launcher uses the defaults; the
// tests build runs with short limits or a throwaway certificate authority.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor {

class VersionPrefetch;
namespace platform {
class InstallFiles;
}

// Whether the launcher was configured to update by byte ranges (QUILLMOOR_RANGE_UPDATES, on unless turned off).
bool range_updates_by_default();

// Whether the launcher was configured to start the installed build when the
// update server cannot be reached (QUILLMOOR_OFFLINE_START, off unless turned on).
bool offline_start_by_default();

// How a transfer that broke (reset, early close, stall, 5xx, 429) is tried
// again: exponential backoff with full jitter, or the server's Retry-After.
struct RetryPolicy {
  int tries = 4;  // in all, the first included
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_cap{std::chrono::seconds(10)};
  std::chrono::milliseconds retry_after_cap{std::chrono::seconds(30)};
  // Every retry pause of one update's archive requests together (the first
  // range, the ranges, the whole-archive download): a server that fails each
  // request once, or asks for Retry-After: 30 on each, cannot stretch an
  // update without end. Once spent, the next failure that may pass is final.
  std::chrono::milliseconds update_wait_budget{std::chrono::minutes(2)};
};

struct NetworkOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives no byte for this long fails.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The version document's request as a whole, connection to last byte: a
  // server that drips a byte now and then never trips the idle limit.
  std::chrono::milliseconds version_time_limit{std::chrono::seconds(60)};
  // The version check as a whole, every try and pause included: a slow or
  // failing server never keeps a player at "Checking version" for longer.
  std::chrono::milliseconds version_check_limit{std::chrono::seconds(30)};
  // Each try of the version check connects within this (or `connect_timeout`, when shorter).
  std::chrono::milliseconds version_connect_timeout{std::chrono::seconds(10)};
  // An archive download that averages fewer bytes per second than this over
  // `stall_period` has stalled.
  std::uint64_t stall_bytes_per_second = 1024;
  std::chrono::milliseconds stall_period{std::chrono::seconds(60)};
  // A CA bundle trusted instead of the system's; empty for the system's.
  std::filesystem::path ca_file;
  RetryPolicy retry;
};

// The launcher's own update: the running launcher's file and its release
// version, compared with launcher/<Platform>/version.txt beside the version document.
struct LauncherUpdate {
  std::filesystem::path launcher_file;
  std::string version;
};

// How the install waits for files that another program holds (a virus
// scanner, an overlay, a shell extension): a move or delete that fails so is
// tried again after a pause that doubles from `first_pause` up to
// `longest_pause`, until `limit` has passed in all: the moves and deletes of one
// install share it (a rollback's move has a limit of its own).
struct FilesInUseWait {
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(2)};
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

struct InstallOptions {
  FilesInUseWait files_in_use;
  // How long the install waits for the installed game to end before the
  // swap, looking every `game_close_poll`.
  std::chrono::milliseconds game_close_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds game_close_poll{std::chrono::milliseconds(500)};
  // The install's moves and deletes and its questions about other programs;
  // the system's own when empty. Tests pass one that fails as Windows does.
  std::shared_ptr<platform::InstallFiles> files;
};

struct UpdateOptions {
  NetworkOptions network;
  InstallOptions install;
  // The version document's GET when it was started before the run (while the
  // window opens); the run takes its answer at the version check. One run only.
  std::shared_ptr<VersionPrefetch> version_prefetch;
  // The studio's minisign public keys (the base64 key line, or a whole public
  // key file), tried in order; a second key lets a studio move to a new key.
  // With none, builds are installed without a signature check.
  std::vector<std::string> signing_keys;
  // Updates read the archive by byte ranges and fetch only the entries that
  // changed; off, every update downloads the whole archive. A studio sets the
  // default at configure time (QUILLMOOR_RANGE_UPDATES).
  bool range_updates = range_updates_by_default();
  // When the version check or the download fails for a reason of the network
  // (no connection, DNS, a time-out, the TLS handshake, 5xx or 429 after the
  // retries) and a build with its version record is installed, that build
  // starts instead. Integrity failures never start it (QUILLMOOR_OFFLINE_START).
  bool offline_start = offline_start_by_default();
  // The launcher replaces its own file with a newer published one, beside the
  // game's update; none: it does not.
  std::optional<LauncherUpdate> launcher_update;
};

// The running launcher when it was configured to update itself
// (QUILLMOOR_SELF_UPDATE, on unless turned off); none when off, or when its
// own file cannot be found.
std::optional<LauncherUpdate> launcher_update_by_default();

// The keys the studio compiled into the launcher (QUILLMOOR_UPDATE_PUBLIC_KEY,
// QUILLMOOR_UPDATE_SECOND_PUBLIC_KEY), in that order; empty when it set none.
std::vector<std::string> built_in_signing_keys();

}  // namespace quillmoor
