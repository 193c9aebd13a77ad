# Warnings and sanitizers shared by every target of the project.
if(QUARN_ASAN AND QUARN_TSAN)
  message(FATAL_ERROR "QUARN_ASAN and QUARN_TSAN cannot be combined")
endif()

add_library(quarn_build_options INTERFACE)
target_compile_options(quarn_build_options INTERFACE -Wall -Wextra)

if(QUARN_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quarn_target_defaults(<target>): warnings for a target of this project.
function(quarn_target_defaults target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:quarn_build_options>)
endfunction()
