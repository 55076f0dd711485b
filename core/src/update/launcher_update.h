#pragma once
// The launcher's own update, beside the game's. The studio publishes
// launcher/<Platform>/version.txt next to the game's version document and the
// launcher under launcher/<Platform>/<version>/<its file name>. A launcher
// whose release differs downloads that file beside itself as "<name>.new",
// checks it (its signature when the studio's keys are compiled in; that it
// runs and answers --version with the published version), and swaps it in:
// the running file is kept as "<name>.old", the new one takes its name. The
// running launcher finishes this run; the new one starts next time, and
// removes "<name>.old". Nothing here ever fails the game's update or start:
// every failure is a warning in the log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "quillmoor/url.h"

namespace quillmoor {

// A launcher is a few MiB; more is not a launcher, or a server that never stops.
inline constexpr std::uint64_t kLauncherSizeLimit = 256ull << 20;
// The downloaded launcher answers --version within this, or it is not used.
inline constexpr std::chrono::seconds kLauncherVersionAnswerTime{10};

// "<launcher>.old" (the file this run replaced) and "<launcher>.new" (a download under way).
std::filesystem::path old_launcher_file(const std::filesystem::path& launcher);
std::filesystem::path new_launcher_file(const std::filesystem::path& launcher);

// The address of launcher/<Platform>/version.txt beside the game's version document.
Expected<url::Url, UpdateError> launcher_version_address(const url::Url& game_version_document);

// The swap's steps, in order; a kill after any of them leaves a launcher under its own name.
enum class LauncherSwapStep { OldKept, NewInPlace, Flushed };
// Puts `replacement` in place of the running `launcher`, which stays as "<launcher>.old".
Expected<void, UpdateError> swap_launcher_file(const std::filesystem::path& launcher,
                                               const std::filesystem::path& replacement);
// The test seam: the swap ends after `last`, the way a kill would end it.
Expected<void, UpdateError> swap_launcher_file_stopping_after(const std::filesystem::path& launcher,
                                                              const std::filesystem::path& replacement,
                                                              LauncherSwapStep last);

// What an earlier run left beside the launcher: "<launcher>.new" and
// "<launcher>.old" are removed; an "<launcher>.old" whose launcher is missing
// takes its name back first.
void tidy_launcher_folder(const std::filesystem::path& launcher);

// The whole update, its outcome written to the log.
void update_launcher(const LauncherUpdate& launcher, const url::Url& game_version_document, const SignalSender& stop,
                     const UpdateOptions& options);

// The launcher's update on a thread of its own, started with the game's
// version check; it ends before the game starts (the destructor waits), and
// the run's stop ends its transfers.
class LauncherUpdateAhead {
 public:
  LauncherUpdateAhead(const url::Url& game_version_document, const SignalSender& stop, const UpdateOptions& options);
  ~LauncherUpdateAhead();
  LauncherUpdateAhead(const LauncherUpdateAhead&) = delete;
  LauncherUpdateAhead& operator=(const LauncherUpdateAhead&) = delete;

 private:
  std::future<void> running_;
};

}  // namespace quillmoor
