#include "quillmoor/events.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace quillmoor {

namespace {

// Debug form of a text: in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  // For example, a"b becomes "a\"b". Control characters such as newlines pass through unchanged,
  // and the reserved size covers the two outer quotes but not the escapes.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string float_text(float value) {
  // Fixes the spelling, since fmt writes "nan" in lower case.
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

std::string_view kind_name(UpdateError::Kind kind) {
  switch (kind) {
    case UpdateError::Kind::Cancelled: return "Cancelled";
    case UpdateError::Kind::HttpFailed: return "HttpFailed";
    case UpdateError::Kind::UrlParserFailed: return "UrlParserFailed";
    case UpdateError::Kind::IoError: return "IoError";
    case UpdateError::Kind::ZipError: return "ZipError";
    case UpdateError::Kind::CustomError: return "CustomError";
  }
  return "Unknown";
}

std::string io_debug(const std::error_code& error, std::string_view message) {
  // Doubled braces are fmt's escape for one literal brace, so code 5 in the system category gives
  // Os { code: 5, category: system, message: "..." }.
  return fmt::format("Os {{ code: {}, category: {}, message: {} }}", error.value(), error.category().name(),
                     quoted(message));
}

}  // namespace

std::string HttpError::debug() const {
  if (multi_code != 0) {
    return fmt::format("HttpError {{ curl_code: {}, multi_code: {}, status: {}, message: {} }}", curl_code, multi_code,
                       status, quoted(message));
  }
  return fmt::format("HttpError {{ curl_code: {}, status: {}, message: {} }}", curl_code, status, quoted(message));
}

std::string ZipError::debug() const {
  return fmt::format("ZipError {{ zip_code: {}, system_code: {}, message: {} }}", zip_code, system_code,
                     quoted(message));
}

UpdateError UpdateError::cancelled() { return {Kind::Cancelled, std::monostate{}}; }
UpdateError UpdateError::http(HttpError error) { return {Kind::HttpFailed, std::move(error)}; }
UpdateError UpdateError::url_parser(url::UrlError error) { return {Kind::UrlParserFailed, error}; }
UpdateError UpdateError::io(std::error_code error) { return {Kind::IoError, error}; }
UpdateError UpdateError::io(std::error_code error, std::string message) {
  UpdateError io_error{Kind::IoError, error};
  // message() prefers this text to the error code's own; an empty string falls back to the code's.
  io_error.io_message_ = std::move(message);
  return io_error;
}
UpdateError UpdateError::zip(ZipError error) { return {Kind::ZipError, std::move(error)}; }
UpdateError UpdateError::custom(std::string message) {
  // The index counts from zero and must stay equal to the position of the string in Payload.
  return {Kind::CustomError, Payload(std::in_place_index<5>, std::move(message))};
}

std::string_view UpdateError::display() const {
  switch (kind_) {
    case Kind::Cancelled: return "cancelled";
    case Kind::HttpFailed: return "http error";
    case Kind::UrlParserFailed: return "parser error";
    case Kind::IoError: return "io error";
    case Kind::ZipError: return "zip error";
    case Kind::CustomError: return "custom error";
  }
  return "unknown error";
}

std::string UpdateError::debug() const {
  std::string payload = std::visit(
      [this](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, url::UrlError>) {
          return std::string(value.name());
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          // Goes through message(), so a text given to io() appears here in place of the code's
          // own.
          return io_debug(value, message());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted(value);
        } else {
          // Takes the remaining payloads, HttpError and ZipError. A type added to Payload needs
          // either its own branch or a debug() member here, and likewise a branch or a message
          // field in message().
          return value.debug();
        }
      },
      payload_);
  // Without a payload the parentheses are left out: Cancelled, but CustomError("disk full").
  if (kind_ == Kind::Cancelled) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), payload);
}

std::string UpdateError::message() const {
  if (!io_message_.empty()) return io_message_;
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, url::UrlError>) {
          return std::string(value.message());
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          return value.message();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else {
          return value.message;
        }
      },
      payload_);
}

std::string_view stage_name(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::CheckVersion: return "CheckVersion";
    case UpdateStage::Download: return "Download";
    case UpdateStage::Unpack: return "Unpack";
    case UpdateStage::Offline: return "Offline";
    case UpdateStage::WaitingForFiles: return "WaitingForFiles";
    case UpdateStage::WaitingForGame: return "WaitingForGame";
  }
  return "Unknown";
}

std::string debug_text(const UpdateEvent& event) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        // The branches wrap the value in the event's name, as in UpdateStatus(Download). The last
        // one takes whatever type is left, so a new event type needs a branch of its own before
        // it.
        if constexpr (std::is_same_v<T, UpdateStatus>) {
          return fmt::format("UpdateStatus({})", stage_name(value.stage));
        } else if constexpr (std::is_same_v<T, UpdateProgress>) {
          return fmt::format("UpdateProgress({})", float_text(value.value));
        } else if constexpr (std::is_same_v<T, Failed>) {
          return fmt::format("Failed({})", value.error.debug());
        } else if constexpr (std::is_same_v<T, Complete>) {
          return "Complete";
        } else {
          return "Cancelled";
        }
      },
      event);
}

float progress_ratio(std::uint64_t done, std::uint64_t total) {
  // Divides in double because float holds whole numbers exactly only up to 2^24, and larger counts
  // would be rounded before the division; 1 of 4 gives 0.25. A zero total is not rejected: 0 of 0
  // gives NaN, which float_text() spells out, and a nonzero count gives infinity.
  return static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace quillmoor
