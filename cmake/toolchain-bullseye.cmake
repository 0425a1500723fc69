# Release builds for the appliances: GCC 12 (C++20) against a Debian 11 sysroot made by
# tools/sysroot, so that the agent runs on glibc 2.27 and later (Jetson Linux from Ubuntu 18.04 on).
#
#   cmake -S . -B B -G Ninja --toolchain cmake/toolchain-bullseye.cmake \
#     -DTRELLICK_TARGET_ARCH=arm64 -DTRELLICK_SYSROOT=/abs/path/to/sysroot
#
# GCC's own headers and libraries (libstdc++, libgcc) come from the compiler; everything of the C
# library and the agent's libraries comes from the sysroot and nowhere else:
# - Debian's cross compiler searches its own glibc 2.36 headers and libraries
#   (/usr/aarch64-linux-gnu) before any --sysroot, and the native one this machine's /usr/include
#   and /usr/lib. So the standard include directories are switched off (-nostdinc) and named
#   again one by one, the sysroot's instead of the compiler's C library; on the link side the
#   sysroot's library directories (and its start files, through -B) come before the compiler's.
# - libstdc++ is linked statically (the target's own is older than C++20 needs); libgcc stays
#   shared, since its static form calls _dl_find_object (glibc 2.35). The compatibility object of
#   cmake/glibc_compat.cmake provides what GCC 12's libstdc++ takes from a newer glibc.
# - The small libraries link statically (TRELLICK_STATIC_LIBS), so the agent needs libc, libm,
#   libpthread, libgcc_s, libcurl and libsystemd on the appliance, nothing else.
# - Tests run through CMAKE_CROSSCOMPILING_EMULATOR: qemu-aarch64 with the sysroot as its library
#   root, or the sysroot's own loader for amd64, so that they run against the sysroot's libraries.
#
# tools/package checks the result: no header or library from outside the compiler and the sysroot,
# no glibc symbol version newer than 2.27, and only the shared libraries above.

set(TRELLICK_TARGET_ARCH "" CACHE STRING "Debian architecture of the build: arm64 or amd64")
set(TRELLICK_SYSROOT "" CACHE PATH "The Debian 11 sysroot made by tools/sysroot")
# The toolchain is read again for every check CMake compiles; these go along.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRELLICK_TARGET_ARCH TRELLICK_SYSROOT)

if(TRELLICK_TARGET_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triple aarch64-linux-gnu)
elseif(TRELLICK_TARGET_ARCH STREQUAL "amd64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(triple x86_64-linux-gnu)
else()
  message(FATAL_ERROR "TRELLICK_TARGET_ARCH must be arm64 or amd64 (is '${TRELLICK_TARGET_ARCH}')")
endif()
if(NOT IS_DIRECTORY "${TRELLICK_SYSROOT}/usr/include/${triple}")
  message(FATAL_ERROR "TRELLICK_SYSROOT '${TRELLICK_SYSROOT}' is no ${TRELLICK_TARGET_ARCH} sysroot "
                      "(make one with tools/sysroot ${TRELLICK_TARGET_ARCH} DIR)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc-12)
set(CMAKE_CXX_COMPILER ${triple}-g++-12)
set(CMAKE_SYSROOT ${TRELLICK_SYSROOT})
set(sysroot ${TRELLICK_SYSROOT})

# The compiler's own C++ and built-in header directories, in its order; its C library directories
# are left out.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v -o /dev/null /dev/null
                ERROR_VARIABLE search_text RESULT_VARIABLE search_status)
if(NOT search_status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not run: ${search_text}")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE builtin_include OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REAL_PATH "${builtin_include}" builtin_include)
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)\nEnd of search list.*" "\\1"
       search_text "${search_text}")
string(REPLACE "\n" ";" search_dirs "${search_text}")
set(include_flags "-nostdinc")
foreach(d IN LISTS search_dirs)
  string(STRIP "${d}" d)
  file(REAL_PATH "${d}" d)
  if(d MATCHES "/c\\+\\+/[0-9]+" OR d STREQUAL builtin_include)
    string(APPEND include_flags " -isystem ${d}")
  endif()
endforeach()
string(APPEND include_flags " -isystem ${sysroot}/usr/include/${triple} -isystem ${sysroot}/usr/include")

set(CMAKE_C_FLAGS_INIT "${include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${include_flags}")
set(link_flags "-B${sysroot}/usr/lib/${triple}/")
foreach(d ${sysroot}/usr/lib/${triple} ${sysroot}/lib/${triple})
  string(APPEND link_flags " -L${d} -Wl,-rpath-link,${d}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags} -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags} -static-libstdc++")

# Packages, libraries and headers from the sysroot only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${sysroot})
set(ENV{PKG_CONFIG_LIBDIR}
    "${sysroot}/usr/lib/${triple}/pkgconfig:${sysroot}/usr/lib/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(TRELLICK_TARGET_ARCH STREQUAL "arm64")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${sysroot})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${sysroot}/lib64/ld-linux-x86-64.so.2 --library-path
      ${sysroot}/lib/${triple}:${sysroot}/usr/lib/${triple})
endif()

set(TRELLICK_STATIC_LIBS ON CACHE BOOL "Link yaml-cpp, RE2 and libblkid statically" FORCE)
set(TRELLICK_GLIBC_COMPAT ON CACHE BOOL "Link the glibc compatibility object into every program" FORCE)
