// System message texts without their unfilled inserts; on Windows the system's own texts.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/message_inserts.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/windows_support.h"
#endif

namespace quillmoor::platform {
namespace {

TEST(MessageInserts, AreTakenOutWithTheSpacesTheyLeave) {
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  };
  for (const Case& c : {
           Case{L"%1 is not a valid Win32 application.\r\n", L"is not a valid Win32 application.\r\n"},
           Case{L"The file %1 was not found.", L"The file was not found."},
           Case{L"Файл %1 не является приложением %2.", L"Файл не является приложением."},
           Case{L"Cannot move %1!s! to %2!s!, try again", L"Cannot move to, try again"},
           Case{L"Copy (%1) failed", L"Copy () failed"},
           Case{L"Disk %12 is full", L"Disk is full"},
           Case{L"100%% done%n", L"100% done "},
           Case{L"A lone % sign and %0", L"A lone % sign and %0"},
           Case{L"No inserts at all.", L"No inserts at all."},
           Case{L"Ends with %", L"Ends with %"},
           Case{L"", L""},
       }) {
    EXPECT_EQ(without_inserts(c.text), std::wstring(c.expected));
  }
}

#ifdef _WIN32
// ERROR_BAD_EXE_FORMAT's text holds an insert ("%1 is not a valid Win32
// application.", Wine's "Bad EXE format for %1.").
bool has_insert(const std::string& text) { return std::regex_search(text, std::regex("%[1-9]")); }

TEST(MessageInserts, SystemTextsComeWithoutThem) {
  const std::string english = windows::system_error(ERROR_BAD_EXE_FORMAT).message();
  EXPECT_FALSE(has_insert(english)) << english;
  EXPECT_TRUE(english.find("EXE") != std::string::npos || english.find("Win32") != std::string::npos) << english;
  // In another language of the system's, where it has one.
  const LANGID before = GetThreadUILanguage();
  SetThreadUILanguage(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT));
  const std::string russian = windows::system_error(ERROR_BAD_EXE_FORMAT).message();
  SetThreadUILanguage(before);
  EXPECT_FALSE(has_insert(russian)) << russian;
  EXPECT_FALSE(russian.empty());
}
#endif

}  // namespace
}  // namespace quillmoor::platform
