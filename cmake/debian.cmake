# The Debian package, built by CPack:
#   cmake --workflow --preset package
# writes build/package/serveur_<version>_<architecture>.deb. The package
# preset configures with the prefix /usr, so that the library goes to the
# multiarch directory (/usr/lib/<triplet>).
set(SERVEUR_MAINTAINER "The serveur developers <serveur@example.org>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME serveur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SERVEUR_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "producer and consumer meeting through a POSIX message queue")
# Lines of the extended description; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Two programs exchange twenty numbered text records through the POSIX
message queue /serveur and narrate every step in French on their standard
output: the producer Fervane sends the records, the consumer Tolvisse
receives them. The launcher Quarel starts both from its current working
directory and waits for them.

serveur-trace runs one of these exchanges in private namespaces, records
it with the kernel's own tracepoints (through libtracefs and libtraceevent,
as root) or under strace, and shows it: a summary with the queue's depth
over time and who woke whom, a file in the Chrome trace event format and a
picture drawn by gnuplot.

The package also holds the static library libserveur.a behind the
programs, a message port and a child process handle, with its headers, a
CMake package (find_package(serveur), target serveur::ipc) and a
pkg-config file (serveur).]])
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A native package: version 1.0.0 with no Debian revision, and its changelog
# as /usr/share/doc/serveur/changelog.gz.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# serveur-trace runs strace (where the kernel recorder cannot run) and
# gnuplot (any of its builds); dpkg-shlibdeps (Debian: dpkg-dev) adds the
# libraries the programs are linked against, libtracefs and libtraceevent
# among them when the kernel recorder is built (CI checks that it does).
# nlohmann-json (nlohmann-json3-dev) is needed to build serveur-trace only:
# its headers are all of it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "strace, gnuplot-nox | gnuplot")
# With trace-cmd, a run the kernel recorded is also written as trace-cmd's
# file run.dat, which trace-cmd report and KernelShark open: recommended,
# as the run goes on without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "trace-cmd, kernelshark")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the build; files get their modes
# from the install rules.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-directories.cmake)

include(CPack)
