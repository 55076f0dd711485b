# QUILLMOOR_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer
# QUILLMOOR_SANITIZE=thread   ThreadSanitizer
# QUILLMOOR_FUZZ=ON           the libFuzzer harnesses of fuzz/ too (implies
#                             address), beside the tests of the same build
# Applied to every target of the build (engine, window, tests, tools), so a
# fault is caught wherever the instrumented code runs. Meant for clang; each
# kind gets its own build folder (scripts/test-sanitizers), and the fuzzers
# share the address build's (scripts/fuzz).
set(QUILLMOOR_SANITIZE "" CACHE STRING "Sanitizers to build with: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE QUILLMOOR_SANITIZE PROPERTY STRINGS "" address thread)
option(QUILLMOOR_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)

if(QUILLMOOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLMOOR_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  if(NOT QUILLMOOR_SANITIZE STREQUAL "address")
    set(QUILLMOOR_SANITIZE address CACHE STRING "" FORCE)
  endif()
  # Coverage for the engine only (core/CMakeLists.txt), so the tests of the
  # same build do not pay for it; the harnesses add libFuzzer's main.
  set(quillmoor_fuzz_coverage_flags -fsanitize=fuzzer-no-link)
endif()

if(QUILLMOOR_SANITIZE STREQUAL "address")
  # UBSan's faults are made fatal here (no recover), so a run cannot pass
  # with a report scrolled by in its output.
  set(quillmoor_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QUILLMOOR_SANITIZE STREQUAL "thread")
  set(quillmoor_sanitize_flags -fsanitize=thread)
elseif(NOT QUILLMOOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLMOOR_SANITIZE must be address, thread or empty, not '${QUILLMOOR_SANITIZE}'")
endif()

if(quillmoor_sanitize_flags)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "QUILLMOOR_SANITIZE is tested with clang; ${CMAKE_CXX_COMPILER_ID} may differ")
  endif()
  # Frame pointers keep the reports' stacks whole at RelWithDebInfo.
  add_compile_options(${quillmoor_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${quillmoor_sanitize_flags})
endif()
