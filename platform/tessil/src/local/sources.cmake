# Sources of the "local" provider; included by ../../CMakeLists.txt after the quarn_tessil
# target exists.
target_sources(quarn_tessil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fieldSelection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/localGetPut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/localMonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/localProvider.cpp)
