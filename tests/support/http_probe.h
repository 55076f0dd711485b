#pragma once
// One HTTP(S) GET with libcurl for tests that check a server's answer itself:
// the status, the headers exactly as sent, and the body undecoded.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::test {

struct ProbedAnswer {
  long status = 0;
  // Names in lower case; the last of repeated headers.
  std::map<std::string, std::string> headers;
  std::string body;  // as received: no Content-Encoding is undone

  std::optional<std::string> header(const std::string& lower_case_name) const;
};

// GET `url` with `request_headers` ("Name: value"), trusting `ca_file` for
// HTTPS. Throws when no answer arrives.
ProbedAnswer probe_get(const std::string& url, const std::vector<std::string>& request_headers,
                       const std::filesystem::path& ca_file);

}  // namespace quillmoor::test
