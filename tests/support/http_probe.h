#pragma once
// One HTTP(S) GET with libcurl for tests that check a server's answer itself:
// the status, the headers exactly as sent, and the body undecoded.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillmoor::test {

struct ProbedAnswer {
  long status = 0;
  // Names in lower case; the last of repeated headers.
  std::map<std::string, std::string> headers;
  std::string body;       // as received: no Content-Encoding is undone
  long http_version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...

  std::optional<std::string> header(const std::string& lower_case_name) const;
};

enum class HttpVersion { Http1_1, Http2 };
inline void PrintTo(HttpVersion version, std::ostream* out) {
  *out << (version == HttpVersion::Http2 ? "HTTP/2" : "HTTP/1.1");
}

// GET `url` with `request_headers` ("Name: value"), trusting `ca_file` for
// HTTPS, in `version` (HTTP/2 only where TLS offers it). Throws when no answer arrives.
ProbedAnswer probe_get(const std::string& url, const std::vector<std::string>& request_headers,
                       const std::filesystem::path& ca_file, HttpVersion version = HttpVersion::Http2);

}  // namespace quillmoor::test
