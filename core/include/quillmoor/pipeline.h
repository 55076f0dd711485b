#pragma once
// The update engine's entry and its pipeline: version check, download, unpack
// and install, game launch. Every outcome is an event.

#include <string>
#include <string_view>

#include "quillmoor/event_channel.h"
#include "quillmoor/expected.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor {

// Starts the cancel watch and the pipeline as detached tasks on `runtime` and
// returns the receiving end of their event channel at once.
EventReceiver start_update(Runtime& runtime, const Settings& settings, CancelAwaitable cancel,
                           const UpdateOptions& options = {});

// The pipeline task's body: update, then launch; sends exactly one final event.
void run_update(EventSender events, EventSender final_events, Settings settings, SignalSender stop,
                const UpdateOptions& options = {});

// The text of the remote version document.
Expected<std::string, UpdateError> fetch_current_version(const std::string& address, const SignalSender& stop,
                                                         const NetworkOptions& network = {});

// download_version_location_format with every "%VERSION%" replaced, parsed as a URL.
Expected<url::Url, UpdateError> format_download_url(std::string_view current_version, const Settings& settings);

}  // namespace quillmoor
