// The command line. Input: the arguments after the program's name, each ended
// by a NUL byte (the last one need not be).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "quillmoor/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"quillmoor-launcher"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) arguments.push_back(std::move(current));

  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  (void)quillmoor::parse_settings(static_cast<int>(arguments.size()), argv.data(), out, err);
  return 0;
}
