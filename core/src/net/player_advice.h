#pragma once
// What a player can do about a failed request, added to its message: the
// launcher's messages name the cause in the player's words, not libcurl's.

#include <span>
#include <string>
#include <string_view>

#include "quillmoor/events.h"

namespace quillmoor::http {

// libcurl's text for a transfer that failed with `curl_code`, made readable:
// a name that does not resolve becomes "cannot find <host>; check the
// internet connection"; a certificate expired or not yet valid gains "; check
// the computer's date and time" (the usual cause is the player's clock).
std::string advised_message(int curl_code, std::string curl_text, std::string_view host);

// Whether an answer is a web page: a Content-Type of text/html, or a body whose
// first bytes are "<!DOCTYPE" or "<html" (any case, after white space). A
// network's sign-in page answers every address so.
bool is_web_page(std::string_view content_type, std::span<const std::byte> first_bytes);

// HttpFailed: "the server answered with a web page instead of <what> (a
// network sign-in page?)", `what` being "the version" or "the game files".
UpdateError web_page_instead_of(std::string_view what, long status);

}  // namespace quillmoor::http
