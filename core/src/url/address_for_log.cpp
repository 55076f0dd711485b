#include "quillmoor/address_for_log.h"

#include "quillmoor/url.h"

namespace quillmoor::url {
namespace {

// The user information ends at the authority's last "@" (a serialised URL
// escapes every other one; raw text may not).
void cut_credentials(std::string& text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return;
  const auto authority = scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", authority);
  const auto at = text.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
  if (at == std::string::npos || at < authority) return;
  text.erase(authority, at + 1 - authority);
}

void cut_query(std::string& text) {
  const auto fragment = text.find('#');
  const auto query = text.find('?');
  if (query == std::string::npos || query > fragment) return;
  text.erase(query, fragment == std::string::npos ? std::string::npos : fragment - query);
}

}  // namespace

std::string address_for_log(std::string_view address) {
  auto parsed = Url::parse(address);
  std::string text = parsed ? parsed->href() : std::string(address);
  cut_credentials(text);
  cut_query(text);
  return text;
}

}  // namespace quillmoor::url
