#include "update/version_document.h"

#include <curl/curl.h>

#include "net/small_body.h"
#include "quillmoor/logging.h"
#include "text/size_text.h"
#include "text/text_decoding.h"

namespace quillmoor {

namespace {

UpdateError document_too_large() {
  return UpdateError::http(
      HttpError{CURLE_FILESIZE_EXCEEDED, 0,
                "the version document is larger than its limit of " + text::size_text(kVersionDocumentLimit)});
}

}  // namespace

Expected<VersionDocument, UpdateError> get_version_document(const std::string& address, const SignalSender& stop,
                                                            const NetworkOptions& network) {
  http::TransferLimits limits;
  limits.whole_transfer = network.version_time_limit;
  auto answer = http::get_small_body(
      address, {kVersionDocumentLimit, document_too_large(), "the version document's request", limits}, stop, network);
  if (!answer) return unexpected(std::move(answer).error());
  return VersionDocument{std::move(answer->body), std::move(answer->content_type)};
}

std::string read_version_document(const std::string& address, const VersionDocument& document) {
  std::string text = text::decode_document(document.body, document.content_type);
  logging::get("core::api")->info("fetch current version {}: {}", address, text);
  return text;
}

}  // namespace quillmoor
