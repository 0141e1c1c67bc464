# Debian's split of the Linux build into four packages, as Debian packages a C library:
#   libtarvorpc0     the shared library (component lib)
#   libtarvorpc-dev  the header, the .so link, the pkg-config file, the CMake package,
#                    tarvorpc(3) and the pages on using the library (component dev)
#   tarvo-tools      tarvo-rpc, its manual page and its page (component tools)
#   tarvo-service    the service, its manual page and its page, the sample catalog and
#                    the systemd unit (component service)
# This file writes the packaging metadata into <build>/debian/ (control, changelog, the
# library's shlibs, symbols and ldconfig trigger) and installs each package's copyright
# file and changelog with its component; cmake/deb/make_debs.sh turns the installed
# components into .deb files with dpkg-shlibdeps, dpkg-gencontrol and dpkg-deb.
#
# tarvo-service has no maintainer scripts: its unit is not enabled on install. It is a
# reference service that takes port 80, which a machine may already serve, so it runs
# when its administrator says so (systemctl enable --now tarvo-service) and not because
# the package arrived.
if(WIN32 OR NOT TARGET tarvorpc)
  return()
endif()
include(GNUInstallDirs)
set(TARVO_PACKAGE_MAINTAINER "tarvorpc maintainers <maintainers@tarvorpc.invalid>" CACHE STRING
    "Maintainer field of the Debian packages: name <address>")
set(TARVO_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages' version")
set(TARVO_DEB_VERSION ${PROJECT_VERSION}-${TARVO_PACKAGE_REVISION})

set(_tarvo_debian ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${_tarvo_debian})
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/control.in ${_tarvo_debian}/control @ONLY)
foreach(_file libtarvorpc0.shlibs libtarvorpc0.symbols libtarvorpc0.triggers)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/${_file} ${_tarvo_debian}/${_file} COPYONLY)
endforeach()

# The dates come from SOURCE_DATE_EPOCH when it is set (the release sets it to the
# commit's time), so the same commit gives the same files.
string(TIMESTAMP TARVO_YEAR "%Y" UTC)
string(TIMESTAMP _tarvo_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/copyright.in ${_tarvo_debian}/copyright @ONLY)
file(WRITE ${_tarvo_debian}/changelog
"tarvorpc (${TARVO_DEB_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${TARVO_PACKAGE_MAINTAINER}  ${_tarvo_date}
")
# gzip -n: no name or time in the header.
execute_process(COMMAND gzip -9n -c ${_tarvo_debian}/changelog
                OUTPUT_FILE ${_tarvo_debian}/changelog.Debian.gz)

# The pages each package ships: the integrators' pages go with the header, the tools'
# with their programs.
set(TARVO_DOC_PAGES_dev "")
foreach(_page using result-codes troubleshooting proxies ipv6 kept-connections)
  list(APPEND TARVO_DOC_PAGES_dev ${PROJECT_SOURCE_DIR}/doc/${_page}.md)
endforeach()
set(TARVO_DOC_PAGES_tools ${PROJECT_SOURCE_DIR}/doc/tarvo-rpc.md)
set(TARVO_DOC_PAGES_service ${PROJECT_SOURCE_DIR}/doc/tarvo-service.md)

set(_tarvo_packages lib:libtarvorpc0 dev:libtarvorpc-dev)
if(TARGET tarvo-rpc)
  list(APPEND _tarvo_packages tools:tarvo-tools)
endif()
if(TARGET tarvo-service)
  list(APPEND _tarvo_packages service:tarvo-service)
endif()
foreach(_entry ${_tarvo_packages})
  string(REPLACE ":" ";" _entry ${_entry})
  list(GET _entry 0 _component)
  list(GET _entry 1 _package)
  set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package})
  install(FILES ${_tarvo_debian}/copyright ${_tarvo_debian}/changelog.Debian.gz
          DESTINATION ${_docdir} COMPONENT ${_component})
  # The pages of doc/ for each package's readers, where its manual pages and --help
  # point.
  if(TARVO_DOC_PAGES_${_component})
    install(FILES ${TARVO_DOC_PAGES_${_component}} DESTINATION ${_docdir}
            COMPONENT ${_component})
  endif()
endforeach()
