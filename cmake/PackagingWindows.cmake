# The Windows package: vornlet-<v>-windows-x86_64.zip, one folder of the
# same name holding vornlet.exe (self-contained: nothing else to install),
# README.txt, the manual page as plain text (vornlet.txt) and the licence.
# Unzip it anywhere and add the folder to PATH.
#
# Only the archive's own component is packed, so that what the other
# install rules put under bin/ stays out of it.
set(_zip_component windows_zip)
set(_zip_doc ${PROJECT_BINARY_DIR}/doc)

install(TARGETS vornlet RUNTIME DESTINATION . COMPONENT ${_zip_component})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt COMPONENT ${_zip_component})

# The manual as a reader without man(1) sees it: rendered by groff to plain
# UTF-8 text, no overstrike or escape sequences (a host tool: the cross build
# on Debian has it; a build on Windows itself packs the manual only when one
# is found).
find_program(VORNLET_GROFF groff)
if(VORNLET_GROFF)
  add_custom_command(OUTPUT ${_zip_doc}/vornlet.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zip_doc}
    COMMAND ${VORNLET_GROFF} -k -man -Tutf8 -P-c -P-b -P-u ${PROJECT_SOURCE_DIR}/doc/vornlet.1 > ${_zip_doc}/vornlet.txt
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/vornlet.1 VERBATIM)
  add_custom_target(vornlet_man_text ALL DEPENDS ${_zip_doc}/vornlet.txt)
  install(FILES ${_zip_doc}/vornlet.txt DESTINATION . COMPONENT ${_zip_component})
else()
  message(WARNING "groff not found: the Windows package will lack the manual (vornlet.txt)")
endif()

# The licence travels with the program once the project has one.
foreach(_licence LICENSE LICENSE.txt LICENSE.md COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_licence})
    install(FILES ${PROJECT_SOURCE_DIR}/${_licence} DESTINATION . RENAME LICENSE.txt COMPONENT ${_zip_component})
    break()
  endif()
endforeach()

set(CPACK_PACKAGE_NAME vornlet)
set(CPACK_PACKAGE_VENDOR "vornlet developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "attach this machine to a hosted project workspace")
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_zip_component})
set(CPACK_PACKAGE_FILE_NAME vornlet-${PROJECT_VERSION}-windows-x86_64)
string(TOUPPER ${_zip_component} _zip_upper)
set(CPACK_ARCHIVE_${_zip_upper}_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(CMAKE_STRIP)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
