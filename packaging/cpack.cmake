# The Debian package: `cpack -G DEB` in the build directory, or the target
# package-deb. One package with everything `cmake --install` puts in place,
# installed under /usr, plus maintainer scripts that create the tevra account
# and the node's directory tree (debian/postinst) and remove that tree on
# purge only (debian/postrm). No script starts, enables or stops a unit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tevra-vc-cluster)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR "Tevra")
# The install rules see the package's prefix (/usr) as CMAKE_INSTALL_PREFIX
# and the staging tree as DESTDIR, which the units' program paths and the
# alias rely on.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cluster add-on for the Tevra host intrusion detection manager")
set(CPACK_PACKAGE_DESCRIPTION
    "Joins Tevra managers into one cluster: a master and its workers share agent\n"
    "keys, groups, configuration files and inventory tables, and the workers'\n"
    "alerts reach the master's alert files. The package holds the node daemon\n"
    "vc-cluster, the alert relay vc-relayd, the operator tool vc-interface,\n"
    "the provisioning script and their systemd units, which it neither starts\n"
    "nor enables.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tevra cluster maintainers <cluster@tevra.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# useradd and groupadd (postinst); openssl (vc-cluster-provision).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, openssl")
find_program(VT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The documents Debian asks of every package: the copyright file and the
# changelog, compressed without a time stamp.
set(vt_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog >
                           ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_target(vt_package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${vt_doc_dir})

include(CPack)

add_custom_target(package-deb
                  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                  COMMENT "Building the Debian package"
                  USES_TERMINAL)
add_dependencies(package-deb vc-cluster vc-relayd vc-interface vt_package_changelog)
