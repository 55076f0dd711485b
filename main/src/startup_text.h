#pragma once
// The launcher's own texts before or instead of its window: help, a rejected
// command line, a window that cannot open.

#include <string>

namespace quillmoor::shell {

enum class TextKind { information, error };

// On the console when the launcher has one (information on standard output,
// errors on standard error), else in a native message box, so a double-click
// that ends here still says why.
void tell_player(bool has_console, TextKind kind, const std::string& text);

}  // namespace quillmoor::shell
