/*
 * Fetches a small document over HTTP into memory and, as a separate step, turns it into text.
 * get_version_document gathers the body under a size and a time limit, with http::with_retries
 * running the attempts. The raw body and content type then go to read_version_document, since both
 * are needed to choose the decoding.
 */
#include "update/version_document.h"

#include <curl/curl.h>

#include "net/http.h"
#include "net/retry.h"
#include "quillmoor/logging.h"
#include "text/size_text.h"
#include "text/text_decoding.h"

namespace quillmoor {

namespace {

UpdateError document_too_large() {
  return UpdateError::http(HttpError{CURLE_FILESIZE_EXCEEDED, 0,
                                     "the version document is larger than its limit of " +
                                         text::size_text(kVersionDocumentLimit)});
}

}  // namespace

Expected<VersionDocument, UpdateError> get_version_document(const std::string& address, const SignalSender& stop,
                                                            const NetworkOptions& network) {
  const std::function<Expected<VersionDocument, UpdateError>()> attempt = [&]() -> Expected<VersionDocument, UpdateError> {
    // Made anew for each attempt, so a retry does not append to the partial body of a failed one.
    VersionDocument document;
    http::BodyHandlers handlers;
    handlers.on_piece = [&document](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
      // The body never passes the limit, so the subtraction cannot wrap. With 65000 bytes held, a
      // piece of 536 still fits and one of 537 is refused.
      if (piece.size() > kVersionDocumentLimit - document.body.size()) return unexpected(document_too_large());
      document.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    http::TransferLimits limits;
    limits.whole_transfer = network.version_time_limit;
    auto head = http::get(address, stop, handlers, network, limits);
    if (!head) return unexpected(std::move(head).error());
    document.content_type = std::move(head->content_type);
    return document;
  };
  return http::with_retries<VersionDocument>("the version document's request", stop, network.retry, attempt);
}

std::string read_version_document(const std::string& address, const VersionDocument& document) {
  std::string text = text::decode_document(document.body, document.content_type);
  logging::get("core::api")->info("fetch current version {}: {}", address, text);
  return text;
}

}  // namespace quillmoor
