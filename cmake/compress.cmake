# Files installed compressed: manual pages and the changelog. gzip -9n stores
# neither name nor time stamp: a file always compresses to the same bytes.
find_program(SERVEUR_GZIP gzip REQUIRED)

# serveur_install_compressed(SOURCE DESTINATION): compresses SOURCE at build
# time and installs it as <its name>.gz into DESTINATION.
function(serveur_install_compressed source destination)
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${SERVEUR_GZIP} -DIN=${source} -DOUT=${compressed}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "serveur_compress_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${destination})
endfunction()

# serveur_manual(PAGE): installs the manual page PAGE of the calling directory
# into the section its suffix names.
function(serveur_manual page)
  string(REGEX MATCH "[1-9]$" section "${page}")
  serveur_install_compressed(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
