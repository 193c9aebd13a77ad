# Sources of the "tcp" provider and the channel server; included by ../../CMakeLists.txt after
# the quarn_tessil target exists. The transport is standalone Asio (header-only).
find_path(QUARN_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_sources(quarn_tessil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channelServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clientConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serverLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpChannel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpOperation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpGet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpPut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpMonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpProvider.cpp)
target_include_directories(quarn_tessil PRIVATE ${QUARN_ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new by whether a libstdc++ header came first; fixing
# the choice keeps every translation unit (and the tests that use Asio) in agreement.
set(QUARN_ASIO_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
  CACHE INTERNAL "Definitions of every target that includes Asio")
target_compile_definitions(quarn_tessil PRIVATE ${QUARN_ASIO_DEFINITIONS})
# Asio's handler allocator uses a fence that ThreadSanitizer cannot model; GCC warns about it
# in every handler. The fence only orders the allocator's own recycling slots.
if(QUARN_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QUARN_ASIO_OPTIONS -Wno-tsan CACHE INTERNAL "Compile options of every target that includes Asio")
else()
  set(QUARN_ASIO_OPTIONS "" CACHE INTERNAL "Compile options of every target that includes Asio")
endif()
target_compile_options(quarn_tessil PRIVATE ${QUARN_ASIO_OPTIONS})
