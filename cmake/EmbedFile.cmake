# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P EmbedFile.cmake
# Writes a C++ source whose function `quillmoor::assets::<name>()` returns the
# bytes of INPUT. Run at build time, so a changed input is re-embedded.

foreach(required INPUT OUTPUT FUNCTION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "EmbedFile.cmake needs -D${required}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
# Sixteen bytes to a line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 sixteen_bytes)
string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"embedded_assets.h\"

namespace {
constexpr unsigned char bytes[] = {
${bytes}
};
}  // namespace

namespace quillmoor::assets {
std::span<const unsigned char> ${FUNCTION}() { return bytes; }
}  // namespace quillmoor::assets
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
