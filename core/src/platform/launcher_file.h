#pragma once
// What the launcher's own update asks of the system: where its file is, running
// a downloaded launcher to ask its version, keeping the running file under a
// second name, and the version the installer's Apps & features entry shows.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillmoor/expected.h"

namespace quillmoor::platform {

// The file of the program that runs (/proc/self/exe, GetModuleFileNameW), absolute.
Expected<std::filesystem::path, std::error_code> running_executable();

// How a program ran: its exit code and what it wrote to standard output, or
// that it was still running at the time limit (it is killed then).
struct ProgramRun {
  bool finished = false;
  int exit_code = -1;
  std::string output;
};

// Runs `executable` with `arguments`, no standard input, standard error
// discarded, and at most `output_limit` bytes of its standard output kept.
Expected<ProgramRun, std::error_code> run_program(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds time_limit, std::size_t output_limit);

// Makes the running program's file also reachable as `old`, which must not
// exist. POSIX links it, so the program's own name never goes missing; Windows
// renames it (a running program's file may be renamed, never replaced).
std::error_code keep_running_file_as(const std::filesystem::path& running, const std::filesystem::path& old);

// Replaces whatever is at `to` by `from`, or moves it there.
std::error_code move_file_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The installer's Apps & features entry shows `version` (DisplayVersion), when
// the installer made one; nothing on systems without such an entry. False
// when there is no entry.
Expected<bool, std::error_code> show_installed_version(std::string_view version);

}  // namespace quillmoor::platform
