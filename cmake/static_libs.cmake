# Static linking of the small libraries for release builds (on in cmake/toolchain-bullseye.cmake).
option(TRELLICK_STATIC_LIBS "Link yaml-cpp, RE2 and libblkid from their static archives" OFF)

# trellick_static_package(TARGET PKG): the imported library TARGET (the name the subsystems link,
# as a shared build would have it) made from the static archive of pkg-config package PKG, with
# its include directories alone: Debian 11's re2.pc adds -std=c++11 to its flags, which would
# override the project's C++20.
function(trellick_static_package target pkg)
  pkg_check_modules(_static_${pkg} REQUIRED ${pkg})
  set(archives)
  foreach(lib IN LISTS _static_${pkg}_LIBRARIES)
    if(lib STREQUAL "pthread")
      continue()
    endif()
    find_library(_archive_${lib} NAMES lib${lib}.a HINTS ${_static_${pkg}_LIBRARY_DIRS} REQUIRED
                 NO_CACHE)
    list(APPEND archives ${_archive_${lib}})
  endforeach()
  list(POP_FRONT archives first)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${first}
    INTERFACE_INCLUDE_DIRECTORIES "${_static_${pkg}_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${archives};Threads::Threads")
  message(STATUS "${target}: static, ${first} ${archives}")
endfunction()
