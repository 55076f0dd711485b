# Finds Intel's ISA-L (Debian: libisal-dev; Windows: the prefix of
# scripts/build-windows, or vcpkg's isal) and defines the imported target
# ISAL::ISAL. Only its inflate and CRC-32 are used: <isa-l/igzip_lib.h> and
# <isa-l/crc.h>.

find_path(ISAL_INCLUDE_DIR isa-l/igzip_lib.h)
# libisal.so / libisal.a from Makefile.unx and autotools; isa-l(_static).lib from Makefile.nmake.
find_library(ISAL_LIBRARY NAMES isal isa-l isa-l_static)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ISAL REQUIRED_VARS ISAL_LIBRARY ISAL_INCLUDE_DIR)

if(ISAL_FOUND AND NOT TARGET ISAL::ISAL)
  add_library(ISAL::ISAL UNKNOWN IMPORTED)
  set_target_properties(ISAL::ISAL PROPERTIES
    IMPORTED_LOCATION "${ISAL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")
endif()
mark_as_advanced(ISAL_INCLUDE_DIR ISAL_LIBRARY)
