#include "update/version_document.h"

#include <algorithm>
#include <chrono>
#include <span>

#include <curl/curl.h>

#include "net/player_advice.h"
#include "net/small_body.h"
#include "quillmoor/address_for_log.h"
#include "quillmoor/logging.h"
#include "text/duration_text.h"
#include "text/size_text.h"
#include "text/text_decoding.h"

namespace quillmoor {

namespace {

UpdateError document_too_large() {
  return UpdateError::http(
      HttpError{CURLE_FILESIZE_EXCEEDED, 0,
                "the version document is larger than its limit of " + text::size_text(kVersionDocumentLimit)});
}

UpdateError no_answer_in_time(std::chrono::milliseconds limit) {
  return UpdateError::http(
      HttpError{CURLE_OPERATION_TIMEDOUT, 0, "the update server did not answer within " + text::duration_text(limit)});
}

}  // namespace

Expected<VersionDocument, UpdateError> get_version_document(const std::string& address, const SignalSender& stop,
                                                            const NetworkOptions& network) {
  http::SmallBodyRequest request{kVersionDocumentLimit, document_too_large(), "the version document's request", {}, {}};
  request.limits.whole_transfer = network.version_time_limit;
  request.deadline = http::SmallBodyRequest::AnswerBy{std::chrono::steady_clock::now() + network.version_check_limit,
                                                      no_answer_in_time(network.version_check_limit)};
  NetworkOptions each_try = network;
  each_try.connect_timeout = std::min(network.connect_timeout, network.version_connect_timeout);
  auto answer = http::get_small_body(address, request, stop, each_try);
  if (!answer) return unexpected(std::move(answer).error());
  // A network's sign-in page would otherwise become the version text, and its
  // HTML the archive's address.
  if (http::is_web_page(answer->content_type, std::as_bytes(std::span(answer->body))))
    return unexpected(http::web_page_instead_of("the version", 200));
  return VersionDocument{std::move(answer->body), std::move(answer->content_type)};
}

std::string read_version_document(const std::string& address, const VersionDocument& document) {
  std::string text = text::decode_document(document.body, document.content_type);
  logging::get("core::api")->info("fetch current version {}: {}", url::address_for_log(address), text);
  return text;
}

}  // namespace quillmoor
