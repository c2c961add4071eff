# serveur_manual(PAGE): compresses the manual page PAGE of the calling
# directory and installs it into the section its suffix names. gzip -9n
# stores neither name nor time stamp: a page always compresses to the same
# bytes.
find_program(SERVEUR_GZIP gzip REQUIRED)

function(serveur_manual page)
  string(REGEX MATCH "[1-9]$" section "${page}")
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${SERVEUR_GZIP} -DIN=${source} -DOUT=${compressed}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    COMMENT "Compressing ${page}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "serveur_manual_${page}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
