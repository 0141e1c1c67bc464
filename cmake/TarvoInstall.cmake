# cmake --install <build> [--prefix <dir>] puts what a host program needs:
#   include/tarvorpc.h
#   Linux:   lib/libtarvorpc.so
#   Windows: bin/tarvorpc.dll, lib/libtarvorpc.dll.a (mingw), lib/tarvorpc.lib (MSVC)
#   lib/cmake/tarvorpc/   find_package(tarvorpc) with the imported target tarvorpc::tarvorpc
#   lib/pkgconfig/tarvorpc.pc
#   share/man/man3/tarvorpc.3.gz (Linux)
# and, when they are built, the tools (bin/), the sample catalog (share/tarvorpc/) and
# the service's systemd unit (lib/systemd/system/, naming the programs under the prefix
# of the install). Every installed file but the unit locates the others relative to
# itself, so an installed tree can be moved.
#
# Each file belongs to the component of the Debian package that holds it
# (TarvoPackage.cmake): lib (the shared library), dev (what a host builds with), tools
# (tarvo-rpc), service (tarvo-service).
if(NOT TARGET tarvorpc)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_tarvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvorpc)
set(_tarvo_gen ${PROJECT_BINARY_DIR}/install-files)

# A build made with the development key (the scripts' and the demo's) talks only to a
# service with that public key: installing it is almost always a mistake, so the install
# says so first. The key is read from where the scripts keep it, not written again here.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/common.sh _tarvo_dev_key_line
     REGEX "^TARVO_DEV_ENVELOPE_KEY=[0-9a-fA-F]+$" LIMIT_COUNT 1)
string(REPLACE "TARVO_DEV_ENVELOPE_KEY=" "" _tarvo_dev_key "${_tarvo_dev_key_line}")
string(TOLOWER "${TARVO_ENVELOPE_KEY}" _tarvo_key_lower)
string(TOLOWER "${_tarvo_dev_key}" _tarvo_dev_key)
if(NOT _tarvo_dev_key STREQUAL "" AND _tarvo_key_lower STREQUAL _tarvo_dev_key)
  install(CODE "message(WARNING \"This build (${PROJECT_BINARY_DIR}) was made with the \"
  \"DEVELOPMENT envelope key of scripts/common.sh, which is public: it talks only to a \"
  \"service given that key, never to a real one. Configure a build of its own with \"
  \"-DTARVO_ENVELOPE_KEY=<the service's key> and install that one.\")")
endif()

target_include_directories(tarvorpc PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
if(WIN32)
  # The import library (libtarvorpc.dll.a) is the one api/ makes with dlltool.
  install(TARGETS tarvorpc EXPORT tarvorpcTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  install(TARGETS tarvorpc EXPORT tarvorpcTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
  # The C interface's manual page, written by hand from tarvorpc.h.
  set(_tarvo_man3 ${_tarvo_gen}/tarvorpc.3.gz)
  add_custom_command(OUTPUT ${_tarvo_man3}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/doc/tarvorpc.3 > ${_tarvo_man3}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/tarvorpc.3
    COMMENT "gzip tarvorpc.3"
    VERBATIM)
  add_custom_target(tarvorpc_man3 ALL DEPENDS ${_tarvo_man3})
  install(FILES ${_tarvo_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/tarvorpc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)

# The CMake package.
install(EXPORT tarvorpcTargets NAMESPACE tarvorpc:: DESTINATION ${_tarvo_cmake_dir} COMPONENT dev)
file(WRITE ${_tarvo_gen}/tarvorpcConfig.cmake.in [=[
# tarvorpc: find_package(tarvorpc) gives the imported target tarvorpc::tarvorpc (the
# shared library and its include directory).
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/tarvorpcTargets.cmake")
check_required_components(tarvorpc)
]=])
configure_package_config_file(${_tarvo_gen}/tarvorpcConfig.cmake.in
  ${_tarvo_gen}/tarvorpcConfig.cmake INSTALL_DESTINATION ${_tarvo_cmake_dir})
# The version file also refuses a package of the other pointer size (the 32-bit DLL's
# package to a 64-bit consumer, and the reverse).
write_basic_package_version_file(${_tarvo_gen}/tarvorpcConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_tarvo_gen}/tarvorpcConfig.cmake ${_tarvo_gen}/tarvorpcConfigVersion.cmake
  DESTINATION ${_tarvo_cmake_dir} COMPONENT dev)

# The pkg-config file; its prefix is found from where the file lies.
file(RELATIVE_PATH _tarvo_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" _tarvo_pc_to_prefix "${_tarvo_pc_to_prefix}")
file(WRITE ${_tarvo_gen}/tarvorpc.pc
"prefix=\${pcfiledir}/${_tarvo_pc_to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: tarvorpc
Description: Client library that asks a tarvorpc service for download addresses
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -ltarvorpc
Cflags: -I\${includedir}
")
install(FILES ${_tarvo_gen}/tarvorpc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(WIN32)
  # The import library for MSVC-style linkers (MSVC's link, lld-link) in the short
  # import format that MSVC's lib writes. binutils' dlltool writes its members as
  # objects without a safe-exception-handler table, which a 32-bit /SAFESEH link (the
  # default of both linkers) refuses; short import members carry no code and link
  # under it. The same .def as the mingw import library: on x86 the decorated
  # __stdcall symbols (_CreateRpc@36) bound to the undecorated exports (-k), on x64
  # the plain names.
  find_program(TARVO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_tarvo_lib_machine -m i386 -k)
  else()
    set(_tarvo_lib_machine -m i386:x86-64)
  endif()
  set(_tarvo_msvc_implib ${_tarvo_gen}/tarvorpc.lib)
  add_custom_command(OUTPUT ${_tarvo_msvc_implib}
    COMMAND ${TARVO_LLVM_DLLTOOL} ${_tarvo_lib_machine} -D tarvorpc.dll -d ${TARVO_DLL_DEF}
            -l ${_tarvo_msvc_implib}
    DEPENDS ${TARVO_DLL_DEF}
    COMMENT "llvm-dlltool: tarvorpc.lib for MSVC-style linkers"
    VERBATIM)
  add_custom_target(tarvorpc_msvc_implib ALL DEPENDS ${_tarvo_msvc_implib})
  install(FILES ${_tarvo_msvc_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# The tools, for integrators who want them beside the library.
if(TARGET tarvo-rpc)
  install(TARGETS tarvo-rpc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET tarvo-service)
  install(TARGETS tarvo-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/sample-catalog.json
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvorpc COMPONENT service)
  # The unit is written when it is installed: the prefix it names is the one of that
  # install (cmake --install --prefix DIR, or /usr in the package), which can differ from
  # the CMAKE_INSTALL_PREFIX configured.
  set(_tarvo_unit ${_tarvo_gen}/tarvo-service.service)
  install(CODE "
    set(TARVO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(TARVO_UNIT_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/tools/service/tarvo-service.service.in\"
                   \"${_tarvo_unit}\" @ONLY)
  " COMPONENT service)
  install(FILES ${_tarvo_unit} DESTINATION lib/systemd/system COMPONENT service)
endif()

# A host built against the installed tree, with find_package and with pkg-config
# (Linux), or with each import library (Windows, run under Wine). Not in sanitizer
# builds: an instrumented library cannot be loaded by the plain host the test builds.
if(TARVO_BUILD_TESTS AND NOT TARVO_SANITIZE)
  if(WIN32)
    set(_tarvo_install_kind windows)
  else()
    set(_tarvo_install_kind linux)
  endif()
  add_test(NAME install_test
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/install
            -DKIND=${_tarvo_install_kind} -DC_COMPILER=${CMAKE_C_COMPILER}
            -DWINE=${TARVO_WINE} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -DSERVICE=$<TARGET_EXISTS:tarvo-service>
            -P ${PROJECT_SOURCE_DIR}/tests/install/run_install_test.cmake)
  set_tests_properties(install_test PROPERTIES TIMEOUT 600)

  if(WIN32)
    # A host built as MSVC builds one (clang-cl, lld-link with its defaults) against
    # the installed tarvorpc.lib, run under Wine.
    find_program(TARVO_CLANG_CL NAMES clang-cl clang-cl-14 REQUIRED)
    find_program(TARVO_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(_tarvo_msvc_machine x86)
    else()
      set(_tarvo_msvc_machine x64)
    endif()
    add_test(NAME msvc_host_test
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
              -DWORK_DIR=${PROJECT_BINARY_DIR}/msvc-host-test
              -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/install -DMACHINE=${_tarvo_msvc_machine}
              -DCLANG_CL=${TARVO_CLANG_CL} -DLLD_LINK=${TARVO_LLD_LINK}
              -DDLLTOOL=${TARVO_LLVM_DLLTOOL} -DWINE=${TARVO_WINE} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
              -P ${PROJECT_SOURCE_DIR}/tests/install/run_msvc_host_test.cmake)
    set_tests_properties(msvc_host_test PROPERTIES TIMEOUT 600)
  endif()
endif()
