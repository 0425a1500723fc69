# One place for compiler warnings: every target of the project links trellick_warnings.
add_library(trellick_warnings INTERFACE)
target_compile_options(trellick_warnings INTERFACE
  -Wall              # the usual suspects
  -Wextra            # unused parameters, signed/unsigned comparisons and friends
  -Wpedantic         # stay inside standard C++20
  -Wshadow           # a local hiding another name is a bug waiting to happen
  -Wnon-virtual-dtor # seams are interfaces deleted through their base
  -Wold-style-cast   # casts must say what they mean
  -Wcast-align       # the appliance is aarch64; no misaligned access
  -Wformat=2         # printf-style formats are checked
  -Wimplicit-fallthrough
)
# GCC 12 inlines libstdc++'s std::string concatenation ("text" + std::string&&) at -O2 and above
# and then warns that its memcpy may overlap itself by absurd sizes (about 2^63 bytes): a known
# false positive of GCC 12's -Wrestrict inside the standard library, not in our code. It breaks a
# warnings-as-errors Release build and shows up in every other, so GCC 12 alone does without it
# (other compilers are unchanged; AddressSanitizer, in CI, catches a real overlapping copy).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(trellick_warnings INTERFACE -Wno-restrict)
endif()
if(TRELLICK_WERROR)
  target_compile_options(trellick_warnings INTERFACE -Werror)
endif()
