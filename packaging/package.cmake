# Installing (FHS) and the Debian package. Programs go to bin (kestrel_program), data to
# share/kestrel, the unit to lib/systemd/system; the service's home is /var/lib/kestrel.
# Build the package from a Release build configured with -DCMAKE_INSTALL_PREFIX=/usr, then run
# `cpack -G DEB` in the build directory (scripts/package.sh does both).

configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrel.service.in
               ${PROJECT_BINARY_DIR}/packaging/kestrel.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kestrel.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/demo/ DESTINATION ${KESTREL_DATA_DIR}/examples/demo)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/starter/ DESTINATION ${KESTREL_DATA_DIR}/starter)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in
               ${PROJECT_BINARY_DIR}/packaging/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrel maintainers <kestrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OPC bridge gateway: Modbus TCP, HTTP JSON and push")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
