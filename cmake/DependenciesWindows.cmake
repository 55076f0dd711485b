# Windows: the libraries come from a prefix built by scripts/build-windows
# (cross-compiling with cmake/toolchain-mingw64.cmake), or from vcpkg on a
# Windows machine (vcpkg.json). Everything is linked statically. Text decoding
# and IDNA use the system's own functions, so there is no ICU.
#
# Header-only libraries without a CMake package of their own in the prefix get
# a small imported target here, under the name the package would give.

macro(quillmoor_require_windows_package name)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found for Windows: run scripts/build-windows "
                        "(cross-build) or install it with vcpkg (vcpkg.json)")
  endif()
endmacro()

function(quillmoor_require_windows_header header)
  find_path(_quillmoor_header_dir ${header})
  if(NOT _quillmoor_header_dir)
    message(FATAL_ERROR "${header} not found for Windows: run scripts/build-windows "
                        "(cross-build) or install it with vcpkg (vcpkg.json)")
  endif()
  unset(_quillmoor_header_dir CACHE)
endfunction()

function(quillmoor_header_only_target target header)
  if(TARGET ${target})
    return()
  endif()
  find_path(_quillmoor_${header}_dir ${header})
  if(NOT _quillmoor_${header}_dir)
    message(FATAL_ERROR "${header} not found for Windows: run scripts/build-windows "
                        "(cross-build) or install it with vcpkg (vcpkg.json)")
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_quillmoor_${header}_dir}
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

find_package(Threads REQUIRED)

# libzip's package names ZLIB::ZLIB without looking for it; the static libz.a
# keeps zlib1.dll out of the executable's imports.
if(NOT ZLIB_LIBRARY)
  find_library(ZLIB_LIBRARY NAMES libz.a zlibstatic zlib z)
endif()
quillmoor_require_windows_package(ZLIB)
quillmoor_require_windows_package(CURL CONFIG)
quillmoor_require_windows_package(libzip)
quillmoor_require_windows_package(ISAL)

find_package(fmt CONFIG QUIET)
find_package(spdlog CONFIG QUIET)
find_package(CLI11 CONFIG QUIET)
quillmoor_header_only_target(fmt::fmt fmt/format.h FMT_HEADER_ONLY)
# Wide file names: the log file lives in the user's folder, whose name may lie
# outside the ANSI code page.
quillmoor_header_only_target(spdlog::spdlog spdlog/spdlog.h SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES)
if(NOT TARGET spdlog::spdlog_header_only)
  target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
endif()
quillmoor_header_only_target(CLI11::CLI11 CLI/CLI.hpp)
quillmoor_require_windows_header(asio.hpp)
find_package(nlohmann_json CONFIG QUIET)
quillmoor_header_only_target(nlohmann_json::nlohmann_json nlohmann/json.hpp)

# libsodium, built statically by scripts/build-windows (or vcpkg's port).
find_path(SODIUM_INCLUDE_DIR sodium.h)
find_library(SODIUM_LIBRARY NAMES libsodium.a sodium libsodium)
if(NOT SODIUM_INCLUDE_DIR OR NOT SODIUM_LIBRARY)
  message(FATAL_ERROR "libsodium not found for Windows: run scripts/build-windows "
                      "(cross-build) or install it with vcpkg (vcpkg.json)")
endif()
add_library(quillmoor_sodium INTERFACE)
target_include_directories(quillmoor_sodium INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(quillmoor_sodium INTERFACE ${SODIUM_LIBRARY})
target_compile_definitions(quillmoor_sodium INTERFACE SODIUM_STATIC)
add_library(quillmoor::sodium ALIAS quillmoor_sodium)

# SDL2's own package names its static library SDL2::SDL2-static.
quillmoor_require_windows_package(SDL2)
if(TARGET SDL2::SDL2-static)
  set(QUILLMOOR_SDL2_TARGET SDL2::SDL2-static)
else()
  set(QUILLMOOR_SDL2_TARGET SDL2::SDL2)
endif()
quillmoor_require_windows_package(OpenGL)

add_library(quillmoor_imgui INTERFACE)
find_package(imgui CONFIG QUIET)
if(TARGET imgui::imgui)
  target_link_libraries(quillmoor_imgui INTERFACE imgui::imgui)
  find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb)
  target_include_directories(quillmoor_imgui INTERFACE ${STB_INCLUDE_DIR})
else()
  find_library(IMGUI_LIBRARY imgui)
  find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui)
  find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb)
  if(NOT IMGUI_LIBRARY OR NOT IMGUI_INCLUDE_DIR OR NOT STB_INCLUDE_DIR)
    message(FATAL_ERROR "Dear ImGui or stb_image not found for Windows: run scripts/build-windows")
  endif()
  target_include_directories(quillmoor_imgui INTERFACE
    ${IMGUI_INCLUDE_DIR} ${IMGUI_INCLUDE_DIR}/backends ${STB_INCLUDE_DIR})
  target_link_libraries(quillmoor_imgui INTERFACE ${IMGUI_LIBRARY})
endif()
# Linux takes the stb_image implementation from Debian's libstb; the prefix of
# scripts/build-windows has one too, vcpkg's header-only port does not.
find_library(QUILLMOOR_STB_LIBRARY stb)
if(NOT QUILLMOOR_STB_LIBRARY)
  set(_quillmoor_stb_source ${CMAKE_BINARY_DIR}/stb_image_implementation.c)
  file(WRITE ${_quillmoor_stb_source} "#define STB_IMAGE_IMPLEMENTATION\n#include \"stb_image.h\"\n")
  add_library(quillmoor_stb_image STATIC ${_quillmoor_stb_source})
  target_include_directories(quillmoor_stb_image PRIVATE ${STB_INCLUDE_DIR})
  set(QUILLMOOR_STB_LIBRARY quillmoor_stb_image CACHE STRING "stb_image implementation" FORCE)
endif()

# main() stays the program's entry point; no SDL2main.
target_compile_definitions(quillmoor_imgui INTERFACE SDL_MAIN_HANDLED)
target_link_libraries(quillmoor_imgui INTERFACE ${QUILLMOOR_SDL2_TARGET} OpenGL::GL)

if(QUILLMOOR_BUILD_TESTS)
  quillmoor_require_windows_package(GTest)
endif()
