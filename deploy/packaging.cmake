# Install rules and the Debian package. `cpack -G DEB` in a build directory writes
# tarnwick_<version>_<arch>.deb; scripts/package.sh builds, packages and checks it.
#
# Layout under /usr: bin/tarnwick and bin/tarnwick-admin; share/tarnwick/schema.sql and
# example.env; lib/systemd/system/tarnwick.service; share/doc/tarnwick/ with the deployment notes,
# the API description and the load-balancer examples. The package's postinst makes the system
# user "tarnwick" and /etc/tarnwick, the unit's working directory, where the operator puts .env.
include(GNUInstallDirs)

install(TARGETS tarnwick tarnwick-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${CMAKE_CURRENT_LIST_DIR}/example.env
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnwick.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/deployment.md
              ${PROJECT_SOURCE_DIR}/docs/openapi.yaml ${CMAKE_CURRENT_LIST_DIR}/nginx.conf
              ${CMAKE_CURRENT_LIST_DIR}/haproxy.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR Tarnwick)
set(CPACK_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "to-do list HTTP service with bearer tokens, on PostgreSQL")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick keeps to-do lists for registered users behind a JSON API with HS256 bearer tokens "
    "and two roles. Several instances can share one PostgreSQL database behind a load balancer. "
    "Includes tarnwick-admin, the operator's tool, and a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps); adduser serves the
# postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql, nginx | haproxy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
