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
if(TRELLICK_WERROR)
  target_compile_options(trellick_warnings INTERFACE -Werror)
endif()
