# One folder under src/ is one subsystem: a static library named trellick_<folder> built from every
# source in the folder, which names the subsystems and libraries it uses.
#
#   trellick_subsystem(time USES base config network cameras)
#
# Subsystems are added bottom-up (src/CMakeLists.txt), and one may use only those added before it,
# so a dependency cycle cannot be declared. The headers of a subsystem are reachable only through an
# include root of its own (build/subsystems/<name>/<name> links to the folder), and a subsystem sees
# only the roots of those it declares: including a header of an undeclared subsystem fails to
# compile. Uses are private, so each subsystem declares every subsystem whose header it includes,
# also those that a header it includes pulls in.
function(trellick_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBRARIES")
  set(root ${CMAKE_BINARY_DIR}/subsystems/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(trellick_${name} STATIC ${sources})
  target_include_directories(trellick_${name} PUBLIC ${root})
  foreach(use IN LISTS arg_USES)
    if(NOT TARGET trellick_${use})
      message(FATAL_ERROR "subsystem ${name} uses ${use}, which is not added before it: "
                          "either the order in src/CMakeLists.txt or a dependency cycle")
    endif()
    target_link_libraries(trellick_${name} PRIVATE trellick_${use})
  endforeach()
  # Libraries are public: a subsystem's headers may hand their types on.
  target_link_libraries(trellick_${name} PUBLIC trellick_warnings ${arg_LIBRARIES})
endfunction()
