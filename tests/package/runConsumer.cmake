# Script run by the package test: install, configure and build the consumer, run it.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
# The components install their public headers and nothing else of src/.
file(GLOB_RECURSE installedHeaders RELATIVE ${WORK_DIR}/prefix/include ${WORK_DIR}/prefix/include/quarn/sorvendExample/*)
list(SORT installedHeaders)
set(publicHeaders quarn/sorvendExample/arrayPerformance.h quarn/sorvendExample/longArrayGet.h
  quarn/sorvendExample/longArrayMonitor.h quarn/sorvendExample/longArrayPut.h)
if(NOT installedHeaders STREQUAL publicHeaders)
  message(FATAL_ERROR "installed component headers: ${installedHeaders}; expected: ${publicHeaders}")
endif()
file(GLOB_RECURSE privateHeaders ${WORK_DIR}/prefix/*Detail.h ${WORK_DIR}/prefix/*rateReport.h)
if(privateHeaders)
  message(FATAL_ERROR "private headers installed: ${privateHeaders}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}"
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message(STATUS "consumer said: ${out}")
if(rc OR NOT out MATCHES "consumer ok")
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()
