# Warnings and sanitizers shared by every target of the project.
if(QUARN_ASAN AND QUARN_TSAN)
  message(FATAL_ERROR "QUARN_ASAN and QUARN_TSAN cannot be combined")
endif()

add_library(quarn_build_options INTERFACE)
target_compile_options(quarn_build_options INTERFACE -Wall -Wextra)

# Clang's thread-safety analysis over the lock annotations (quarn/os/threadAnnotations.h): data
# touched without the lock that guards it, a lock left held or released twice, fail the build.
option(QUARN_THREAD_SAFETY "Check the lock annotations with clang's -Wthread-safety, as errors" OFF)
if(QUARN_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_THREAD_SAFETY needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  target_compile_options(quarn_build_options INTERFACE -Wthread-safety -Werror=thread-safety)
endif()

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

# Warnings that find real faults, as errors. On top of -Wall -Wextra:
#   -Wpedantic                 what is not standard C++17
#   -Wconversion               implicit conversions that may change a value (64 to 32 bits, an
#   -Wsign-conversion          integer to a double, a negative number to an unsigned index)
#   -Wnon-virtual-dtor         a class with virtual functions deleted through its base
#   -Woverloaded-virtual       a virtual function hidden instead of overridden
#   -Wold-style-cast           C casts, which cast away const or reinterpret without saying so
#   -Wcast-qual                casts that drop const or volatile
#   -Wformat=2                 printf formats that are not literals or do not match
#   -Wimplicit-fallthrough     a switch case running into the next one unmarked
#   -Wundef                    an undefined macro in #if, silently 0 (a misspelt name)
# and names shadowing others: clang's -Wshadow (a local or parameter hiding another local, a
# member or a global); GCC's -Wshadow=local (a local hiding a local or parameter), because
# GCC's full -Wshadow also flags every constructor parameter named as the member it
# initialises, the idiom throughout this code. GCC also gets -Wduplicated-cond (an else-if
# testing what an earlier branch tested), clang -Wunreachable-code.
option(QUARN_STRICT_WARNINGS "Build with the strict warning set, as errors" OFF)
if(QUARN_STRICT_WARNINGS)
  target_compile_options(quarn_build_options INTERFACE
    -Wpedantic -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Woverloaded-virtual
    -Wold-style-cast -Wcast-qual -Wformat=2 -Wimplicit-fallthrough -Wundef -Werror)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(quarn_build_options INTERFACE -Wshadow -Wunreachable-code)
  else()
    target_compile_options(quarn_build_options INTERFACE -Wshadow=local -Wduplicated-cond)
  endif()
endif()
