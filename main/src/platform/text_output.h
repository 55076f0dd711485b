#pragma once
// Where the launcher's own texts go (help, a rejected command line, a start-up
// failure): a console, or else a message box (one source per platform).

namespace quillmoor::shell {

// Whether standard output and standard error reach somewhere a person reads.
// POSIX: always (a terminal, or whatever the caller redirected them to).
// Windows: the launcher is a window program with no console of its own. Streams
// the caller redirected stay; otherwise it attaches to the console of the
// program that started it (a command prompt) and writes there; started by a
// double-click there is none, and the caller shows a message box instead.
// Call once, before anything is written.
bool connect_text_output();

}  // namespace quillmoor::shell
