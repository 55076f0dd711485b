#pragma once
// What the update engine reports to the window, and why an update can end early.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "quillmoor/url.h"

namespace quillmoor {

// Offline: the update server could not be reached and the installed build
// starts as it is (UpdateOptions::offline_start). WaitingForFiles: the install
// waits for another program to let go of the game's files; WaitingForGame: for
// the installed game to end before the swap.
enum class UpdateStage : std::uint8_t {
  CheckVersion = 0,
  Download = 1,
  Unpack = 2,
  Offline = 3,
  WaitingForFiles = 4,
  WaitingForGame = 5,
};

// The HTTP client's error: a transfer failure (libcurl's code and text) or an
// answer outside 2xx (the status and its reason).
struct HttpError {
  int curl_code = 0;  // CURLcode; 0 when the transfer worked but the status was an error
  long status = 0;    // HTTP status when one was received, else 0
  std::string message;
  int multi_code = 0;  // CURLMcode when libcurl's multi interface itself failed, else 0
  // How long the server asked the client to wait (Retry-After), in milliseconds; -1 when it did not say.
  long long retry_after_ms = -1;
  // A web page came back where data was expected: a network's sign-in page, as a rule.
  bool web_page = false;
  std::string debug() const;
};

// The ZIP reader's error: libzip's code, the system error behind it, and libzip's text.
struct ZipError {
  int zip_code = 0;
  int system_code = 0;
  std::string message;
  std::string debug() const;
};

class UpdateError {
 public:
  enum class Kind : std::uint8_t {
    Cancelled = 0,
    HttpFailed = 1,
    UrlParserFailed = 2,
    IoError = 3,
    ZipError = 4,
    CustomError = 5,
  };

  static UpdateError cancelled();
  static UpdateError http(HttpError error);
  static UpdateError url_parser(url::UrlError error);
  static UpdateError io(std::error_code error);
  // An I/O error whose message says more than the system's text can: which
  // entry, how much space. `message` replaces the error code's own text.
  static UpdateError io(std::error_code error, std::string message);
  static UpdateError zip(ZipError error);
  static UpdateError custom(std::string message);

  Kind kind() const { return kind_; }
  // The fixed text of the kind ("io error"); the payload is never part of it.
  std::string_view display() const;
  // The kind's name with its payload's debug text, e.g. IoError(Os { code: 2, ... }).
  std::string debug() const;
  // The source's own message: the HTTP client's, the parser's, the system's,
  // the ZIP reader's, or the custom text. Empty for Cancelled.
  std::string message() const;

  const HttpError* http_error() const { return std::get_if<HttpError>(&payload_); }
  const url::UrlError* url_error() const { return std::get_if<url::UrlError>(&payload_); }
  const std::error_code* io_error() const { return std::get_if<std::error_code>(&payload_); }
  const ZipError* zip_error() const { return std::get_if<ZipError>(&payload_); }

 private:
  using Payload = std::variant<std::monostate, HttpError, url::UrlError, std::error_code, ZipError, std::string>;
  UpdateError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
  std::string io_message_;  // when set, the message of an IoError
};

struct UpdateStatus {
  UpdateStage stage;
};
// The bytes a download has received, and of how many when the server said.
struct DownloadedBytes {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};
struct UpdateProgress {
  explicit UpdateProgress(float progress, std::optional<DownloadedBytes> downloaded = std::nullopt)
      : value(progress), bytes(downloaded) {}
  float value;
  // During the download only, for the figures the window shows beside the bar.
  std::optional<DownloadedBytes> bytes;
};
struct Failed {
  UpdateError error;
};
struct Complete {};
struct Cancelled {};

using UpdateEvent = std::variant<UpdateStatus, UpdateProgress, Failed, Complete, Cancelled>;

std::string_view stage_name(UpdateStage stage);
// "UpdateStatus(CheckVersion)", "UpdateProgress(0.5)", "Failed(IoError(...))", "Complete".
std::string debug_text(const UpdateEvent& event);

// done / total in 64-bit floating point, narrowed to float: total 0 gives +inf, or NaN when done is 0 too.
float progress_ratio(std::uint64_t done, std::uint64_t total);

}  // namespace quillmoor
