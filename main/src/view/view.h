#pragma once
// The launcher window's state record: what the window shows and what the player asked.

#include <chrono>
#include <optional>
#include <string>

#include "quillmoor/event_channel.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"
#include "view/download_status.h"
#include "window/window.h"

namespace quillmoor {
class Runtime;
}

namespace quillmoor::shell {

struct LauncherView {
  std::optional<EventReceiver> events;
  std::string host_name;
  std::string host_url;
  // Where the log files are (UTF-8), opened from the failed state; empty when not known.
  std::string log_folder;
  Settings settings;
  std::string status;
  SignalSender cancel;
  float progress = 0.0f;
  std::optional<UpdateStage> stage = std::nullopt;  // the last stage the engine named
  DownloadMeter download_meter{};                   // the download's rate, for the status line's figures
  bool started = false;
  bool close_requested = false;
  bool finished = false;
  bool closing = false;
  bool failed = false;

  // Fails with "invalid host url" when `host` has no host part. Starts nothing.
  static Expected<LauncherView, std::string> create(const url::Url& host, Settings settings);
};

}  // namespace quillmoor::shell
