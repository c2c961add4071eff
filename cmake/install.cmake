# Install helpers. A stripped install (cmake --install --strip, and CPack with
# CPACK_STRIP_FILES for the Debian package) strips as Debian's dh_strip does:
# beyond the symbols CMake strips, the compiler's comment and note sections
# go, and in the static library also the debugging data and the link-time
# intermediate code, leaving machine code only.

# serveur_strip_installed(FILE OPTION...): in a stripped install, runs strip
# with the options on FILE (relative to the prefix), once it is installed.
function(serveur_strip_installed file)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  string(JOIN "\" \"" options ${ARGN})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"${options}\"
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"strip ${file}: \${status}\")
      endif()
    endif()")
endfunction()

# serveur_install_program(TARGET): installs the program into the bin
# directory.
function(serveur_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  serveur_strip_installed(${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>
    --remove-section=.comment --remove-section=.note)
endfunction()
