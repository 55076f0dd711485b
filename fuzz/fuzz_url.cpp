// The URL parser. Input: "<base>\n<input>" parses <input> against <base> when
// <base> parses; without a line end the bytes are parsed alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillmoor/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) {
    (void)quillmoor::url::Url::parse(bytes);
    return 0;
  }
  const auto base = quillmoor::url::Url::parse(bytes.substr(0, line_end));
  (void)quillmoor::url::Url::parse(bytes.substr(line_end + 1), base ? &*base : nullptr);
  return 0;
}
