# The Debian package of the Linux build (cpack -G DEB, run by scripts/release): the
# library with its soname link, the header, the CMake and pkg-config files, both tools
# with their manual pages, the sample catalog, and a systemd unit for the service.
# Dependencies come from dpkg-shlibdeps; the library's shlibs file from its soname.
if(WIN32 OR NOT TARGET tarvorpc)
  return()
endif()
include(GNUInstallDirs)
set(TARVO_PACKAGE_MAINTAINER "tarvorpc maintainers <maintainers@tarvorpc.invalid>" CACHE STRING
    "Maintainer field of the Debian package: name <address>")

if(TARGET tarvo-service)
  configure_file(${PROJECT_SOURCE_DIR}/tools/service/tarvo-service.service.in
                 ${PROJECT_BINARY_DIR}/install-files/tarvo-service.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install-files/tarvo-service.service
          DESTINATION lib/systemd/system)
endif()

# Debian's documentation files: the copyright file and a changelog, compressed as
# Debian compresses them.
set(_tarvo_doc ${PROJECT_BINARY_DIR}/install-files/doc)
file(MAKE_DIRECTORY ${_tarvo_doc})
string(TIMESTAMP TARVO_YEAR "%Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${_tarvo_doc}/copyright @ONLY)
string(TIMESTAMP _tarvo_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_tarvo_doc}/changelog
"tarvorpc (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${TARVO_PACKAGE_MAINTAINER}  ${_tarvo_date}
")
execute_process(COMMAND gzip -9nf ${_tarvo_doc}/changelog)
install(FILES ${_tarvo_doc}/copyright ${_tarvo_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvorpc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client library asking a tarvorpc service for download addresses")
# The body of the description; CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION "tarvorpc is a C library (libtarvorpc.so) that a host program calls to
ask a remote service where to download something, or to send it any other
command, over HTTP on port 80. This package holds the library, its header,
CMake and pkg-config files, the command-line host tarvo-rpc, and the reference
service tarvo-service with a sample catalog and a systemd unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg's ldconfig trigger in place of the ldconfig calls CPack would write into the
# maintainer scripts (which these replace).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers
    ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
