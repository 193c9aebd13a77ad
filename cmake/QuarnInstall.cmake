# Installs the libraries and public headers with an exported CMake package, so that another
# project can use them through find_package(quarn) and the quarn:: targets.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUARN_INSTALL_TARGETS quarn_os quarn_lumet quarn_sorvend quarn_tessil sorvendExample)
install(TARGETS ${QUARN_INSTALL_TARGETS}
  EXPORT quarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(layer os lumet sorvend tessil)
  install(DIRECTORY platform/${layer}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
# The components' public headers only; their private ones stay in src/.
install(DIRECTORY src/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quarnTargets NAMESPACE quarn:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarn)
configure_package_config_file(cmake/quarnConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quarnConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarn)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarnConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/quarnConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarn)
