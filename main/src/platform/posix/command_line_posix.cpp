/*
 * Copies the argc entries of argv unchanged, program name included.
 */
#include "platform/command_line.h"

namespace quillmoor::shell {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace quillmoor::shell
