# The CMake package (serveur::ipc) and the pkg-config file (serveur.pc) of the
# installed library.
include(CMakePackageConfigHelpers)

set(SERVEUR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/serveur)

install(EXPORT serveur-targets
  NAMESPACE serveur::
  DESTINATION ${SERVEUR_CMAKE_DIR})
configure_package_config_file(cmake/serveur-config.cmake.in
  ${PROJECT_BINARY_DIR}/serveur-config.cmake
  INSTALL_DESTINATION ${SERVEUR_CMAKE_DIR}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/serveur-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/serveur-config.cmake
  ${PROJECT_BINARY_DIR}/serveur-config-version.cmake
  DESTINATION ${SERVEUR_CMAKE_DIR})

# pkg-config: every path is written relative to the .pc file's directory
# (${pcfiledir}), so the file needs no rewriting when the prefix is chosen at
# install time (cmake --install --prefix DIR, DESTDIR, the Debian package).
set(pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_prefix ${pc_dir} ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH pc_libdir ${pc_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH pc_includedir ${pc_dir} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
foreach(v pc_prefix pc_libdir pc_includedir)
  string(REGEX REPLACE "/$" "" ${v} "${${v}}")
endforeach()
configure_file(cmake/serveur.pc.in ${PROJECT_BINARY_DIR}/serveur.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/serveur.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
