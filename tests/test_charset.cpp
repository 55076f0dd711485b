#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>
#include <string>

#include "text/text_decoding.h"

namespace quillmoor::text {
namespace {

struct DecodeCase {
  const char* label;
  std::string bytes;
  std::string expected;
};

// GoogleTest prints a parameter through this operator, found because it shares the type's
// namespace; a failed case then shows its label.
std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << "label \"" << c.label << '"'; }

// U+FFFD, the replacement character, in UTF-8. Being a std::string, it can be joined with + in the
// table.
const std::string kFffd = "\xEF\xBF\xBD";

#ifdef _WIN32
// Decoders that need a code page Wine does not have (Windows itself has both).
std::optional<UINT> missing_code_page(std::string_view label) {
  // Compares labels exactly, so a new table row in another spelling of these two would not be
  // skipped. 0 marks a label without such a need.
  const UINT code_page = label == "gb18030" ? 54936 : label == "iso-2022-jp" ? 50220 : 0;
  if (code_page == 0 || IsValidCodePage(code_page)) return std::nullopt;
  return code_page;
}
#endif

class DecodeToUtf8 : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeToUtf8, DecodesByTheWebMeaningOfTheLabel) {
  const auto& c = GetParam();
#ifdef _WIN32
  if (const auto code_page = missing_code_page(c.label)) GTEST_SKIP() << "this system has no code page " << *code_page;
#endif
  const auto decoded = decode_to_utf8(c.bytes, c.label);
  // Encodings the web refuses still give a value, so each row of the table must pass this.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, DecodeToUtf8,
    testing::Values(
        // UTF-8 and how its labels are matched.
        DecodeCase{"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"}, DecodeCase{"", "caf\xC3\xA9", "caf\xC3\xA9"},
        DecodeCase{" \tUTF-8\r\n", "x", "x"}, DecodeCase{"unicode-1-1-utf-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        DecodeCase{"Utf8", "", ""},
        // Invalid UTF-8: one U+FFFD per maximal subpart.
        DecodeCase{"utf-8", "\xC3(", kFffd + "("}, DecodeCase{"utf-8", "a\xF0\x9F\x98", "a" + kFffd},
        DecodeCase{"utf-8", "\xE0\x80\x80", kFffd + kFffd + kFffd},
        DecodeCase{"utf-8", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        DecodeCase{"utf-8", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        DecodeCase{"utf-8", "\xC0\xAF", kFffd + kFffd}, DecodeCase{"utf-8", "\xFF", kFffd},
        // Latin-1 and ASCII mean windows-1252 on the web.
        DecodeCase{"latin1", "\xE9", "\xC3\xA9"}, DecodeCase{"ascii", "\x80", "\xE2\x82\xAC"},
        DecodeCase{"ISO-8859-1", "\x80", "\xE2\x82\xAC"}, DecodeCase{"iso_8859-1", "\x80", "\xE2\x82\xAC"},
        DecodeCase{"us-ascii", "\x9F", "\xC5\xB8"},
        // Single-byte encodings.
        DecodeCase{"iso-8859-2", "\xA1", "\xC4\x84"}, DecodeCase{"iso-8859-3", "\xA1", "\xC4\xA6"},
        DecodeCase{"iso-8859-4", "\xA1", "\xC4\x84"}, DecodeCase{"iso-8859-5", "\xB0", "\xD0\x90"},
        DecodeCase{"iso-8859-6", "\xC7", "\xD8\xA7"}, DecodeCase{"iso-8859-7", "\xE1", "\xCE\xB1"},
        DecodeCase{"iso-8859-8", "\xE0", "\xD7\x90"}, DecodeCase{"iso-8859-8-i", "\xE0", "\xD7\x90"},
        DecodeCase{"iso-8859-10", "\xA1", "\xC4\x84"}, DecodeCase{"iso-8859-13", "\xA1", "\xE2\x80\x9D"},
        DecodeCase{"iso-8859-14", "\xA1", "\xE1\xB8\x82"}, DecodeCase{"iso-8859-15", "\xA4", "\xE2\x82\xAC"},
        DecodeCase{"iso-8859-16", "\xA1", "\xC4\x84"}, DecodeCase{"windows-1250", "\xA5", "\xC4\x84"},
        DecodeCase{"windows-1251", "\xC0", "\xD0\x90"}, DecodeCase{"windows-1253", "\xE1", "\xCE\xB1"},
        DecodeCase{"iso-8859-9", "\xD0", "\xC4\x9E"}, DecodeCase{"windows-1254", "\xD0", "\xC4\x9E"},
        DecodeCase{"windows-1255", "\xE0", "\xD7\x90"}, DecodeCase{"windows-1256", "\xC7", "\xD8\xA7"},
        DecodeCase{"windows-1257", "\xC0", "\xC4\x84"}, DecodeCase{"windows-1258", "\xC3", "\xC4\x82"},
        DecodeCase{"koi8-r", "\xC1", "\xD0\xB0"}, DecodeCase{"koi8-u", "\xA4", "\xD1\x94"},
        DecodeCase{"macintosh", "\x80", "\xC3\x84"}, DecodeCase{"x-mac-cyrillic", "\x80", "\xD0\x90"},
        DecodeCase{"windows-874", "\xA1", "\xE0\xB8\x81"}, DecodeCase{"ibm866", "\x80", "\xD0\x90"},
        // Bytes a single-byte encoding leaves unassigned become U+FFFD, never U+001A.
        DecodeCase{"iso-8859-6", "a\xA1z", "a" + kFffd + "z"},
        // Multi-byte encodings.
        DecodeCase{"gbk", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        DecodeCase{"gb2312", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        DecodeCase{"gb18030", "\x81\x30\x81\x30", "\xC2\x80"}, DecodeCase{"big5", "\xA4\xA4", "\xE4\xB8\xAD"},
        DecodeCase{"euc-jp", "\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"iso-2022-jp", "\x1B$BF|K\\\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"euc-kr", "\xC7\xD1\xB1\xB9", "\xED\x95\x9C\xEA\xB5\xAD"},
        DecodeCase{"shift_jis", "a\x81", "a" + kFffd},
        // UTF-16 (the byte-order mark is dealt with before decoding).
        DecodeCase{"utf-16le", std::string("A\0", 2), "A"}, DecodeCase{"utf-16", std::string("A\0", 2), "A"},
        DecodeCase{"utf-16be", std::string("\0A", 2), "A"},
        DecodeCase{"utf-16le",
                   std::string("\x00\xD8"
                               "A\0",
                               4),
                   kFffd + "A"},
        DecodeCase{"utf-16le", std::string("A\0B", 3), "A" + kFffd},
        // Encodings the web refuses to decode.
        DecodeCase{"iso-2022-kr", "abc", kFffd}, DecodeCase{"hz-gb-2312", "", ""}));

// No value differs from an empty result. "latin-1" fails although "latin1" is known, and "utf-8 x"
// fails because only whitespace around a label is ignored.
TEST(DecodeToUtf8Labels, UnknownLabelGivesNothing) {
  for (const char* label : {"utf-7", "utf-32", "latin-1", "ebcdic", "utf-8 x", "x"}) {
    EXPECT_FALSE(decode_to_utf8("abc", label).has_value()) << label;
  }
}

// Each E9 becomes the two bytes C3 A9, so 100000 bytes give 200000; an output buffer of the
// input's size would cut the text short.
TEST(DecodeToUtf8Labels, LargeInputDecodesWhole) {
  const std::string bytes(100000, '\xE9');
  const auto decoded = decode_to_utf8(bytes, "windows-1252");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 2 * bytes.size());
}

}  // namespace
}  // namespace quillmoor::text
