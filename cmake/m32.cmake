# Whether the compiler builds 32-bit programs (QTX_HAVE_M32), as the management library and the
# control protocol's records must also be built. With QTX_REQUIRE_M32 in the environment a compiler
# that cannot is an error, not a skip.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <type_traits>\n#include <stdio.h>\nint main() { return 0; }" QTX_HAVE_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT QTX_HAVE_M32 AND DEFINED ENV{QTX_REQUIRE_M32})
  message(FATAL_ERROR "QTX_REQUIRE_M32 is set but the compiler cannot build 32-bit programs: "
                      "install g++-multilib (scripts/install-deps)")
endif()
