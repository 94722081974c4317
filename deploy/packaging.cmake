# Install rules and the Debian package. `cpack -G DEB` in a build directory writes
# tarnwick_<version>_<arch>.deb; scripts/package.sh builds, packages and checks it.
#
# Layout under /usr: bin/tarnwick and bin/tarnwick-admin; share/tarnwick/example.env and
# share/tarnwick/migrations/ (the SQL that `tarnwick-admin migrate` carries built in, to read);
# share/tarnwick/web/ (the browser client) and share/tarnwick/docs/index.html (the rendered API
# page); lib/systemd/system/tarnwick.service; share/doc/tarnwick/ with the deployment notes,
# the API description, the load-balancer examples, the copyright file and the changelog;
# share/man/man8/ with both programs' manual pages. The package's postinst makes the system
# user "tarnwick" and /etc/tarnwick, the unit's working directory, where the operator puts .env.
include(GNUInstallDirs)

# Files that Debian wants in its own form, made at configure time (a change to a source re-runs
# it): the changelog and manual pages compressed without name or time stamp, so that two builds
# give the same bytes, and the copyright file in Debian's machine-readable format with LICENSE's
# text as the licence.
set(tarnwick_debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
set(tarnwick_debian_sources ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
                            ${CMAKE_CURRENT_LIST_DIR}/man/tarnwick.8
                            ${CMAKE_CURRENT_LIST_DIR}/man/tarnwick-admin.8)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tarnwick_debian_sources})
file(MAKE_DIRECTORY ${tarnwick_debian_dir})

function(tarnwick_gzip source target)
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${source}")
  endif()
endfunction()
tarnwick_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${tarnwick_debian_dir}/changelog.gz)
tarnwick_gzip(${CMAKE_CURRENT_LIST_DIR}/man/tarnwick.8 ${tarnwick_debian_dir}/tarnwick.8.gz)
tarnwick_gzip(${CMAKE_CURRENT_LIST_DIR}/man/tarnwick-admin.8 ${tarnwick_debian_dir}/tarnwick-admin.8.gz)

# LICENSE: a title line, a "Copyright (c) YEARS HOLDER" line, then the licence's text, whose
# lines become the indented body of the License field (an empty line is written " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE tarnwick_license)
if(NOT tarnwick_license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the licence")
endif()
set(tarnwick_copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" tarnwick_license_body "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " tarnwick_license_body "${tarnwick_license_body}")
file(WRITE ${tarnwick_debian_dir}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: tarnwick\n"
     "\n"
     "Files: *\n"
     "Copyright: ${tarnwick_copyright_holder}\n"
     "License: Expat\n"
     " ${tarnwick_license_body}\n")

install(TARGETS tarnwick tarnwick-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/example.env DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/db/migrations DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick
        FILES_MATCHING PATTERN "*.sql")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnwick.service DESTINATION lib/systemd/system)
# The browser client and the rendered API page, built by scripts/build_web.sh into build/web
# (scripts/package.sh does that first, and checks that the package holds them).
set(TARNWICK_WEB_OUT ${PROJECT_BINARY_DIR}/web CACHE PATH "where scripts/build_web.sh put the client")
install(DIRECTORY ${TARNWICK_WEB_OUT}/client/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick/web OPTIONAL)
install(FILES ${TARNWICK_WEB_OUT}/docs/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick/docs
        OPTIONAL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/deployment.md
              ${PROJECT_SOURCE_DIR}/docs/openapi.yaml ${CMAKE_CURRENT_LIST_DIR}/nginx.conf
              ${CMAKE_CURRENT_LIST_DIR}/haproxy.cfg ${tarnwick_debian_dir}/copyright
              ${tarnwick_debian_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${tarnwick_debian_dir}/tarnwick.8.gz ${tarnwick_debian_dir}/tarnwick-admin.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# Findings of Debian's package checker that are accepted, each under a comment with its reason
# (scripts/package.sh refuses an override without one).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarnwick)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR Tarnwick)
set(CPACK_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "to-do list HTTP service with bearer tokens, on PostgreSQL")
# The extended description, in lines that Debian's tools show as they are (80 columns at most);
# one string, since separate arguments to set() would make a list joined by semicolons.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tarnwick keeps to-do lists for registered users behind a JSON API with\n"
    "HS256 bearer tokens and two roles. Several instances can share one\n"
    "PostgreSQL database behind a load balancer. Includes tarnwick-admin, the\n"
    "operator's tool, and a systemd unit.")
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
