#include "net/player_advice.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quillmoor::http {
namespace {

constexpr std::string_view kCheckConnection = "check the internet connection";
constexpr std::string_view kCheckClock = "check the computer's date and time";

// OpenSSL's texts (Linux) and Schannel's error names (Windows).
constexpr std::string_view kCertificateTimeTexts[] = {
    "certificate has expired",
    "certificate is not yet valid",
    "SEC_E_CERT_EXPIRED",
    "CERT_E_EXPIRED",
};

bool certificate_out_of_time(int curl_code, std::string_view text) {
  if (curl_code != CURLE_PEER_FAILED_VERIFICATION && curl_code != CURLE_SSL_CONNECT_ERROR) return false;
  return std::any_of(std::begin(kCertificateTimeTexts), std::end(kCertificateTimeTexts),
                     [text](std::string_view known) { return text.find(known) != std::string_view::npos; });
}

bool starts_without_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::string advised_message(int curl_code, std::string curl_text, std::string_view host) {
  if (curl_code == CURLE_COULDNT_RESOLVE_HOST && !host.empty())
    return fmt::format("cannot find {}; {}", host, kCheckConnection);
  if (curl_code == CURLE_COULDNT_RESOLVE_HOST) return fmt::format("{}; {}", curl_text, kCheckConnection);
  if (certificate_out_of_time(curl_code, curl_text)) return fmt::format("{}; {}", curl_text, kCheckClock);
  return curl_text;
}

bool is_web_page(std::string_view content_type, std::span<const std::byte> first_bytes) {
  const auto media_type = content_type.substr(0, content_type.find(';'));
  const auto type_start = media_type.find_first_not_of(" \t");
  if (type_start != std::string_view::npos) {
    auto type = media_type.substr(type_start);
    type = type.substr(0, type.find_last_not_of(" \t") + 1);
    if (type.size() == 9 && starts_without_case(type, "text/html")) return true;
  }
  std::string_view body(reinterpret_cast<const char*>(first_bytes.data()), first_bytes.size());
  const auto text_start = body.find_first_not_of(" \t\r\n");
  if (text_start == std::string_view::npos) return false;
  body.remove_prefix(text_start);
  return starts_without_case(body, "<!DOCTYPE") || starts_without_case(body, "<html");
}

UpdateError web_page_instead_of(std::string_view what, long status) {
  HttpError error{0, status,
                  fmt::format("the server answered with a web page instead of {} (a network sign-in page?)", what)};
  error.web_page = true;
  return UpdateError::http(std::move(error));
}

}  // namespace quillmoor::http
