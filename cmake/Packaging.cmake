# Installation layout and the packages.
#
#   cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB      # vornlet_<v>_<arch>.deb, vornlet-devserver_<v>_<arch>.deb
#
# Two packages: users get the client alone; the reference service (for
# trying the client out and for tests) is a package of its own.
#
# The Windows build makes one archive instead (see the end of this file):
#
#   cmake --build --preset windows --target package
#                                 # build-windows/vornlet-<v>-windows-x86_64.zip
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
  return()
endif()

include(GNUInstallDirs)

# Debian wants manual pages compressed; gzip -n keeps the package
# reproducible (no name or time stamp in the archive).
find_program(VORNLET_GZIP gzip REQUIRED)
foreach(page vornlet vornlet-devserver)
  set(_src ${PROJECT_SOURCE_DIR}/doc/${page}.1)
  set(_gz ${PROJECT_BINARY_DIR}/doc/${page}.1.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${VORNLET_GZIP} -9nc ${_src} > ${_gz}
    DEPENDS ${_src} VERBATIM)
  list(APPEND _vornlet_man ${_gz})
endforeach()
add_custom_target(vornlet_man ALL DEPENDS ${_vornlet_man})

install(FILES ${PROJECT_BINARY_DIR}/doc/vornlet.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${PROJECT_BINARY_DIR}/doc/vornlet-devserver.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT devserver)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/demo.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/vornlet-devserver
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  COMPONENT devserver)
# The demo's helpers for starting the server, sourced from beside it.
install(FILES ${PROJECT_SOURCE_DIR}/scripts/lib.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/vornlet-devserver
  COMPONENT devserver)

# The licence, where Debian keeps a package's: /usr/share/doc/<package>/copyright.
foreach(_pkg client:vornlet devserver:vornlet-devserver)
  string(REPLACE ":" ";" _pkg ${_pkg})
  list(GET _pkg 0 _component)
  list(GET _pkg 1 _name)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_name} RENAME copyright
    COMPONENT ${_component})
endforeach()

set(CPACK_PACKAGE_NAME vornlet)
set(CPACK_PACKAGE_VENDOR "vornlet developers")
set(CPACK_PACKAGE_CONTACT "vornlet developers <vornlet@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "attach this machine to a hosted project workspace")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client devserver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries' packages (libc, libstdc++, libcurl, OpenSSL, SQLite)
# are read off the binaries by dpkg-shlibdeps, so they follow what was linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vornlet)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "attach this machine to a hosted project workspace
 vornlet logs in to a project service with a personal access key, runs an
 interactive remote terminal and keeps the current directory in two-way sync
 with the project's remote file store (SHA-256 digests, three-way comparison,
 conflict copies) until Ctrl-C.")
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_NAME vornlet-devserver)
# The terminal endpoint runs a shell on a pty; the demo script needs nothing else.
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_SUGGESTS vornlet)
set(CPACK_DEBIAN_DEVSERVER_DESCRIPTION "local reference service for vornlet
 Serves the control API, the terminal WebSocket and the sync WebSocket for one
 project whose store is a local directory, on 127.0.0.1. For trying vornlet
 out (see /usr/share/vornlet-devserver/demo.sh) and for tests.")
include(CPack)
