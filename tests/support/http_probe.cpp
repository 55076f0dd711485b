/*
 * Performs one blocking GET with libcurl and gathers the answer through two callbacks, one
 * appending body bytes and one splitting header lines into a map. Both write into the answer
 * object that is returned after the transfer. Transport failures throw, while an HTTP error status
 * such as 404 is an ordinary answer. Redirects are not followed, so a 302 is returned as it came.
 */
#include "http_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace quillmoor::test {

namespace {

// libcurl aborts the transfer when the callback returns anything but the number of bytes it was
// given.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Text made only of blanks gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// One header line; the status line and the blank line carry no colon.
std::size_t record_header(char* data, std::size_t size, std::size_t count, void* target) {
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = trimmed(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    (*static_cast<std::map<std::string, std::string>*>(target))[name] = trimmed(line.substr(colon + 1));
  }
  return size * count;
}

}  // namespace

std::optional<std::string> ProbedAnswer::header(const std::string& lower_case_name) const {
  const auto found = headers.find(lower_case_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

ProbedAnswer probe_get(const std::string& url, const std::vector<std::string>& request_headers,
                       const std::filesystem::path& ca_file, HttpVersion version) {
  // The handle and the header list free themselves, also when an exception leaves this function.
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  curl_slist* list = nullptr;
  for (const auto& header : request_headers) list = curl_slist_append(list, header.c_str());
  // libcurl keeps only the pointer to this list, so it must live until the transfer is over.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  ProbedAnswer answer;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  // Without a file, libcurl's default certificate authorities apply.
  if (!ca_file.empty()) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, record_header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION,
                   version == HttpVersion::Http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // The callbacks fill answer during this call, on this thread.
  const CURLcode result = curl_easy_perform(easy.get());
  if (result != CURLE_OK) throw std::runtime_error("GET " + url + ": " + curl_easy_strerror(result));
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &answer.http_version);
  return answer;
}

}  // namespace quillmoor::test
