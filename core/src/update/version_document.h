#pragma once
// The version check's fetch in two halves: the HTTP request, which may run
// ahead of the run (VersionPrefetch), and the reading of its answer, which the
// run does at its check.

#include <cstddef>
#include <string>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor {

// A version text is a few bytes; anything near this is not a version document
// (an address pointed at a build, a server that never stops sending).
inline constexpr std::size_t kVersionDocumentLimit = 64 * 1024;

// The document as the server sent it.
struct VersionDocument {
  std::string body;
  std::string content_type;  // empty when the answer had none
};

// Fails with HttpFailed past kVersionDocumentLimit, the time limit of a try or
// that of the whole check (NetworkOptions::version_check_limit).
Expected<VersionDocument, UpdateError> get_version_document(const std::string& address, const SignalSender& stop,
                                                            const NetworkOptions& network);

// The document's text, decoded by its byte-order mark or charset; writes the
// fetch's log line.
std::string read_version_document(const std::string& address, const VersionDocument& document);

}  // namespace quillmoor
