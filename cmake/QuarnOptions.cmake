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

# Sources that branches in progress rewrite, with findings of the checks above to be fixed once
# those branches are merged: their warnings are still printed but do not fail the build.
# Empty these lists then, and keep them empty.
set(QUARN_PENDING_THREAD_SAFETY
  src/arrayPerformance.cpp
  tests/components/arrayPerformanceTest.cpp)
set(QUARN_PENDING_STRICT_WARNINGS
  src/longArrayGet.cpp
  src/longArrayPut.cpp
  platform/tessil/src/tcp/connection.cpp
  platform/tessil/src/tcp/wire.cpp
  tests/tcp/attackTest.cpp
  tests/tcp/tcpProviderTest.cpp
  tests/tcp/tcpThroughputTest.cpp
  tests/tcp/wireTest.cpp
  # These include tests/support/fakeProvider.h.
  tests/support/fakeProvider.cpp
  tests/components/arrayPerformanceTest.cpp
  tests/components/longArrayGetTest.cpp
  tests/components/longArrayMonitorTest.cpp
  tests/components/longArrayPutLocalTest.cpp
  tests/components/longArrayPutTest.cpp
  tests/tessil/local/localChannelTest.cpp
  tests/tessil/local/localGetPutTest.cpp
  tests/tessil/local/localMonitorTest.cpp
  tests/tessil/local/localStressTest.cpp)

# quarn_relax_pending_sources(): gives the sources listed above their relaxing flags in every
# target that compiles them. Called once every target exists (end of the top CMakeLists.txt).
function(quarn_relax_pending_sources)
  if(QUARN_THREAD_SAFETY)
    _quarn_add_source_option("${QUARN_PENDING_THREAD_SAFETY}" -Wno-error=thread-safety)
  endif()
  if(QUARN_STRICT_WARNINGS)
    _quarn_add_source_option("${QUARN_PENDING_STRICT_WARNINGS}" -Wno-error)
  endif()
endfunction()

function(_quarn_add_source_option files option)
  set(pending)
  foreach(file IN LISTS files)
    list(APPEND pending "${PROJECT_SOURCE_DIR}/${file}")
  endforeach()
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      get_target_property(sourceDir ${target} SOURCE_DIR)
      if(NOT sources)
        continue()
      endif()
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${sourceDir}" NORMALIZE OUTPUT_VARIABLE path)
        if(path IN_LIST pending)
          set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${option})
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
