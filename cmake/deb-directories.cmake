# CPack script run on the Debian package's staging tree before it is packed:
# every directory of the package gets mode 0755 whatever the umask of the
# build. (The install gives that mode to the directories it creates, but CPack
# creates the top of the staging tree itself, through the umask.)
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()
