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

# CMake creates the parent directories of what it installs through the umask
# (a umask of 077 makes them 0700, unusable by other users), whatever
# CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS says. So the install notes, before
# its first rule, which directories on the way to DESTINATION... are missing,
# and gives them the default directory permissions after its last rule.
# Directories that were there before are left as they are.
#   serveur_install_directories(BEGIN DESTINATION...)   before all install rules
#   serveur_install_directories(END)                     after them
function(serveur_install_directories when)
  if(when STREQUAL "BEGIN")
    install(CODE "set(_serveur_destinations \"${ARGN}\")")
    install(CODE [[
      set(_serveur_created_directories "")
      foreach(_serveur_d IN LISTS _serveur_destinations)
        if(IS_ABSOLUTE "${_serveur_d}")
          set(_serveur_d "$ENV{DESTDIR}${_serveur_d}")
        else()
          set(_serveur_d "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_serveur_d}")
        endif()
        while(_serveur_d AND NOT EXISTS "${_serveur_d}")
          list(APPEND _serveur_created_directories "${_serveur_d}")
          get_filename_component(_serveur_d "${_serveur_d}" DIRECTORY)
        endwhile()
      endforeach()
    ]])
  else()
    install(CODE [[
      foreach(_serveur_d IN LISTS _serveur_created_directories)
        if(IS_DIRECTORY "${_serveur_d}")
          file(CHMOD "${_serveur_d}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
        endif()
      endforeach()
    ]])
  endif()
endfunction()
