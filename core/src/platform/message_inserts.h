#pragma once
// System message texts whose inserts nobody fills.

#include <string>
#include <string_view>

namespace quillmoor::platform {

// Windows' message texts name the file or value an error was about with
// inserts ("%1 is not a valid Win32 application."). An error code alone has
// none of them, so they are taken out, with a format spec after one ("%1!s!"),
// and the spaces they leave: "is not a valid Win32 application.". "%%" stays
// a percent sign, "%n" becomes a space (the text is shown on one line).
std::wstring without_inserts(std::wstring_view text);

}  // namespace quillmoor::platform
