# Sanitizer builds: -DTRELLICK_SANITIZE=address,undefined applies to every target.
if(TRELLICK_SANITIZE)
  add_compile_options(-fsanitize=${TRELLICK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TRELLICK_SANITIZE})
endif()
