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

# Sources that branches in progress rewrite, with findings of the checks above to be fixed once
# those branches are merged: their warnings are still printed but do not fail the build.
# Empty these lists then, and keep them empty.
set(QUARN_PENDING_THREAD_SAFETY
  src/arrayPerformance.cpp
  tests/arrayPerformance/arrayPerformanceTest.cpp)

# quarn_relax_pending_sources(): gives the sources listed above their relaxing flags in every
# target that compiles them. Called once every target exists (end of the top CMakeLists.txt).
function(quarn_relax_pending_sources)
  if(QUARN_THREAD_SAFETY)
    _quarn_add_source_option("${QUARN_PENDING_THREAD_SAFETY}" -Wno-error=thread-safety)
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
