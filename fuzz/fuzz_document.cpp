// The version document's decoding. Input: "<content type>\n<body>"; without a
// line end it is all body and there is no content type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/text_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) {
    (void)quillmoor::text::decode_document(bytes, {});
    return 0;
  }
  (void)quillmoor::text::decode_document(bytes.substr(line_end + 1), bytes.substr(0, line_end));
  return 0;
}
