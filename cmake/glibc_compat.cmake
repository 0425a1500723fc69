# Release builds link GCC 12's libstdc++ statically against Debian 11's glibc 2.31 and run on glibc
# 2.27 and later. That libstdc++ was built against glibc 2.36 and takes a few things from it that
# older versions lack; cmake/glibc_compat.cpp provides them, and every program of the build links
# its object (as an object, so that the linker keeps it whatever the order of the archives).
option(TRELLICK_GLIBC_COMPAT "Link cmake/glibc_compat.cpp into every program" OFF)

if(TRELLICK_GLIBC_COMPAT)
  add_library(trellick_glibc_compat OBJECT ${CMAKE_CURRENT_LIST_DIR}/glibc_compat.cpp)
  target_link_libraries(trellick_glibc_compat PRIVATE trellick_warnings)

  # Every executable target of the project, in every directory.
  function(_trellick_programs dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    set(found)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND found ${t})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      _trellick_programs(${sub} more)
      list(APPEND found ${more})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
  endfunction()

  # The agent's link map names every file the linker loaded: tools/package checks that each came
  # from the compiler or the sysroot.
  target_link_options(trellick PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/trellick.map)

  _trellick_programs(${PROJECT_SOURCE_DIR} programs)
  foreach(p IN LISTS programs)
    target_link_libraries(${p} PRIVATE trellick_glibc_compat)
    # Calls of functions whose only version is newer than glibc 2.27 go to the compatibility
    # object's forms of them.
    target_link_options(${p} PRIVATE -Wl,--wrap=log2 -Wl,--wrap=pthread_cond_clockwait)
  endforeach()
endif()
