#pragma once
// The labels of the WHATWG Encoding Standard and the encodings they stand for.

#include <optional>
#include <string_view>

namespace quillmoor::detail {

inline constexpr std::string_view kUtf8Encoding = "UTF-8";
inline constexpr std::string_view kUtf16LeEncoding = "UTF-16LE";
inline constexpr std::string_view kUtf16BeEncoding = "UTF-16BE";
// Decodes any input to one U+FFFD: it stands for encodings that are unsafe to decode.
inline constexpr std::string_view kReplacementEncoding = "replacement";

// The encoding's name as the Encoding Standard writes it ("windows-1252" for
// "latin1", "gb18030" for "gbk"), for a label matched without regard to ASCII
// case and surrounding ASCII whitespace. Nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace quillmoor::detail
