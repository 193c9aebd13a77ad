# Sources of the "tcp" provider and the channel server; included by ../../CMakeLists.txt after
# the quarn_tessil target exists.
target_sources(quarn_tessil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tcpProviderStub.cpp)
