#pragma once
// The command line as UTF-8 arguments, whatever the system's own form.

#include <string>
#include <vector>

namespace quillmoor::shell {

// POSIX passes `argv` as it came (UTF-8 on the systems we run on). Windows
// reads the UTF-16 command line itself: the `argv` of main() went through the
// ANSI code page, which loses every character outside it (a host name or a
// path in another script).
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace quillmoor::shell
