#pragma once
// An address as a log line or a message may show it: a player's log file goes
// to support, so it never carries what an address can hide in it.

#include <string>
#include <string_view>

namespace quillmoor::url {

// `address` without the user and password of its authority and without its
// query string; the fragment stays. Text that is no URL is cut the same way.
std::string address_for_log(std::string_view address);

}  // namespace quillmoor::url
