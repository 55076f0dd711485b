/*
 * Prepares argv and envp for posix_spawn: environment_with merges the strings and c_strings lends
 * pointers into them, so the vector must stay alive and unchanged until the spawn call has
 * returned.
 */
#ifndef _WIN32

#include "spawn_support.h"

#include <algorithm>

extern char** environ;

namespace quillmoor::harness {
namespace {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Compares what stands before the first '=', so "PATH=/x" and a bare "PATH" both match the entry
// "PATH=/bin". Without an '=', find gives npos and the whole text is the name.
bool names_one_of(std::string_view entry, const std::vector<std::string>& entries_or_names) {
  return std::any_of(entries_or_names.begin(), entries_or_names.end(),
                     [&](const std::string& other) { return variable_name(other) == variable_name(entry); });
}

}  // namespace

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::vector<std::string>& removed) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!names_one_of(*entry, overrides) && !names_one_of(*entry, removed)) result.emplace_back(*entry);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

}  // namespace quillmoor::harness

#endif
