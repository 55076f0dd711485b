#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillmoor::platform {
namespace {

// ICU's names for the encodings whose Encoding Standard name it spells differently.
std::string_view icu_converter_for(std::string_view encoding) {
  if (encoding == "IBM866") return "ibm-866_P100-1995";
  if (encoding == "Big5") return "Big5-HKSCS";
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "EUC-KR") return "windows-949";
  return encoding;
}

// ICU's own substitute callback writes U+001A for some single-byte converters; the web always wants U+FFFD.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* error) {
  // The later reasons (reset, close, clone) report events in the converter's life, not bad input,
  // so nothing may be written for them.
  if (reason > UCNV_IRREGULAR) return;
  // ICU enters the callback with the error already set; unless it is cleared, conversion stops at
  // the first bad sequence.
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterHandle = std::unique_ptr<UConverter, ConverterCloser>;

std::optional<std::string> utf16_to_utf8(const std::vector<UChar>& text) {
  UErrorCode error = U_ZERO_ERROR;
  ConverterHandle utf8{ucnv_open("UTF-8", &error)};
  if (U_FAILURE(error)) return std::nullopt;
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units, within the six reserved. An exactly full buffer yields only a warning, which U_FAILURE
  // ignores.
  std::string out(text.size() * 3, '\0');
  const int32_t written = ucnv_fromUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                          static_cast<int32_t>(text.size()), &error);
  if (U_FAILURE(error)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view converter_name) {
  UErrorCode error = U_ZERO_ERROR;
  ConverterHandle converter{ucnv_open(std::string(converter_name).c_str(), &error)};
  if (U_FAILURE(error)) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;

  // Each byte yields at most two UTF-16 units, plus what a flush can add.
  std::vector<UChar> text(bytes.size() * 2 + 16);
  UChar* target = text.data();
  const char* source = bytes.data();
  // The true argument says the input is complete, so a sequence cut off at its end reaches the
  // callback instead of waiting for more bytes.
  ucnv_toUnicode(converter.get(), &target, text.data() + text.size(), &source, bytes.data() + bytes.size(), nullptr,
                 true, &error);
  if (U_FAILURE(error)) return std::nullopt;
  text.resize(static_cast<std::size_t>(target - text.data()));
  return utf16_to_utf8(text);
}

}  // namespace

std::optional<std::string> decode_with_system_converter(std::string_view bytes, std::string_view encoding) {
  return decode_with_icu(bytes, icu_converter_for(encoding));
}

}  // namespace quillmoor::platform
