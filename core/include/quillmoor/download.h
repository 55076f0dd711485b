#pragma once
// The download stage: the whole archive into an anonymous temporary file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "quillmoor/anonymous_file.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "quillmoor/url.h"

namespace quillmoor {

// Sees each piece of the archive once it is written (a signed build hashes it),
// and the moment the download starts over from the first byte.
struct ArchiveObserver {
  std::function<void(std::span<const std::byte> piece)> piece;
  std::function<void()> restart;
  // The archive's size as the studio signed it, when it did: a body beyond it
  // fails the download. Without it, the size the answer declared is the cap.
  std::optional<std::uint64_t> signed_size;
};

// Streams the archive into an anonymous temporary file, with one progress event
// and one cancellation check per piece received. A transfer that breaks is
// tried again by the retry rule (NetworkOptions::retry): from the next byte
// (Range with If-Range) when the answer carried a validator and the server
// answers that range, else from the start.
Expected<AnonymousFile, UpdateError> download_archive(const url::Url& address, const EventSender& events,
                                                      const SignalSender& stop, const NetworkOptions& network = {},
                                                      const ArchiveObserver& observer = {});

}  // namespace quillmoor
