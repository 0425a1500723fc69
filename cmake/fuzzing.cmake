# Fuzzing builds: -DTRELLICK_FUZZ=ON (clang only) instruments every target for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, and adds the fuzz targets of tests/fuzz.
if(TRELLICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TRELLICK_FUZZ needs clang (CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
