# The Debian package (cpack -G DEB in the build tree; tools/package makes the release packages).
#
# It holds the install directory /opt/trellick as `cmake --install` lays it out (the agent,
# resources/config.json, configcatalog.json, scripts/), the systemd unit in /lib/systemd/system,
# the copyright, changelog, README, API description (openapi.yaml; the unit's Documentation=) and
# Prometheus examples (prometheus/) in /usr/share/doc/trellick, and lintian's overrides with their
# reasons. The maintainer scripts of dist/debian enable and start the unit, stop it before removal,
# and remove the agent's own files on purge. The camera password is not in the package: a deployment supplies it
# (resources/camera-password, README.md).

set(TRELLICK_PACKAGE_MAINTAINER "Trellick developers <trellick-dev@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

if(TRELLICK_TARGET_ARCH)
  set(deb_arch ${TRELLICK_TARGET_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Files that only the package carries: they live outside the install directory, which is the
# package's install prefix (/opt/trellick), hence the relative way out of it.
set(pkg_files ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${pkg_files})
install(FILES ${PROJECT_SOURCE_DIR}/dist/trellick.service
        DESTINATION ../../lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/dist/debian/changelog
                OUTPUT_FILE ${pkg_files}/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/dist/debian/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright ${pkg_files}/changelog.gz
              ${PROJECT_SOURCE_DIR}/dist/openapi.yaml ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ../../usr/share/doc/trellick COMPONENT deb EXCLUDE_FROM_ALL)
# The scrape example and alert rules a site's Prometheus takes (README.md).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/dist/prometheus/
        DESTINATION ../../usr/share/doc/trellick/prometheus COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/lintian-overrides
        DESTINATION ../../usr/share/lintian/overrides RENAME trellick COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trellick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TRELLICK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device-management agent of the video appliances")
# The extended description; CPack puts the synopsis (CPACK_PACKAGE_DESCRIPTION_SUMMARY) before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Trellick owns the appliance's operating-system settings on behalf of\n\
management tools on the LAN and of the appliance's own services: time zone,\n\
NTP, addressing, swap and the data drive through a REST API on port 8082,\n\
discovery over UDP, a watchdog of the application services and the\n\
cameras' time settings.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/trellick)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
if(TRELLICK_GLIBC_COMPAT)
  # A release build: what the binary needs on the oldest appliance (Ubuntu 18.04). tools/package
  # checks that the binary asks for no more: glibc symbols up to 2.27, and among shared libraries
  # only glibc's, libgcc_s, libcurl and libsystemd. Ubuntu 18.04 has libgcc1, later ones
  # libgcc-s1.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.27), libgcc-s1 | libgcc1, libcurl4 (>= 7.58.0), libsystemd0")
else()
  # A build for this machine: whatever its libraries need, as dpkg-shlibdeps finds it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
