# Installs the build into a fresh prefix and builds the tiny host against it:
#   Linux:   with find_package(tarvorpc), and with pkg-config from a moved copy of the
#            installed tree (the package must not depend on where it was installed);
#   Windows: against the mingw import library, the MSVC one and pkg-config, each run
#            under Wine beside the installed DLL.
# and, when the build has the service (SERVICE=1), checks that the installed systemd
# unit starts the service and reads the catalog from that prefix, not from the one the
# build was configured with.
# cmake -DBUILD_DIR= -DWORK_DIR= -DSOURCE_DIR= -DKIND=linux|windows -DC_COMPILER=
#       -DLIBDIR= [-DWINE=] [-DSERVICE=0|1] -P run_install_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(expect_host_ok)
  if(NOT last_output MATCHES "host ok")
    message(FATAL_ERROR "the host did not report success: ${last_output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(wanted include/tarvorpc.h ${LIBDIR}/cmake/tarvorpc/tarvorpcConfig.cmake
           ${LIBDIR}/cmake/tarvorpc/tarvorpcConfigVersion.cmake
           ${LIBDIR}/cmake/tarvorpc/tarvorpcTargets.cmake ${LIBDIR}/pkgconfig/tarvorpc.pc)
if(KIND STREQUAL "windows")
  list(APPEND wanted bin/tarvorpc.dll ${LIBDIR}/libtarvorpc.dll.a ${LIBDIR}/tarvorpc.lib)
else()
  list(APPEND wanted ${LIBDIR}/libtarvorpc.so ${LIBDIR}/libtarvorpc.so.0)
endif()
foreach(f ${wanted})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

if(SERVICE)
  set(unit ${prefix}/lib/systemd/system/tarvo-service.service)
  if(NOT EXISTS ${unit})
    message(FATAL_ERROR "not installed: lib/systemd/system/tarvo-service.service")
  endif()
  file(STRINGS ${unit} exec_start REGEX "^ExecStart=")
  set(want "ExecStart=${prefix}/bin/tarvo-service --listen 127.0.0.1:80 --catalog "
           "${prefix}/share/tarvorpc/sample-catalog.json --log -")
  string(CONCAT want ${want})
  if(NOT exec_start STREQUAL want)
    message(FATAL_ERROR "the unit's ExecStart does not point into ${prefix}:\n"
                        "  ${exec_start}\nwanted\n  ${want}")
  endif()
  foreach(f bin/tarvo-service share/tarvorpc/sample-catalog.json)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "the unit names ${f}, which is not installed")
    endif()
  endforeach()
endif()

# pkg-config from a copy of the tree somewhere else.
set(moved ${WORK_DIR}/moved)
file(COPY ${prefix}/ DESTINATION ${moved})
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${moved}/${LIBDIR}/pkgconfig
                        PKG_CONFIG_LIBDIR=${moved}/${LIBDIR}/pkgconfig
                        pkg-config --cflags --libs tarvorpc
                RESULT_VARIABLE rc OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find tarvorpc in ${moved}")
endif()
if(NOT pc_flags MATCHES "moved/")
  message(FATAL_ERROR "pkg-config flags do not follow the moved tree: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")

if(KIND STREQUAL "linux")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  run(${WORK_DIR}/consumer/host)
  expect_host_ok()

  run(${C_COMPILER} ${SOURCE_DIR}/host.c ${pc_flags} -o ${WORK_DIR}/host_pkgconfig)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${moved}/${LIBDIR} ${WORK_DIR}/host_pkgconfig)
  expect_host_ok()
else()
  file(COPY ${prefix}/bin/tarvorpc.dll DESTINATION ${WORK_DIR})
  foreach(variant mingw msvc pkgconfig)
    if(variant STREQUAL "mingw")
      set(link -I${prefix}/include ${prefix}/${LIBDIR}/libtarvorpc.dll.a)
    elseif(variant STREQUAL "msvc")
      set(link -I${prefix}/include ${prefix}/${LIBDIR}/tarvorpc.lib)
    else()
      set(link ${pc_flags})
    endif()
    run(${C_COMPILER} ${SOURCE_DIR}/host.c ${link} -o ${WORK_DIR}/host_${variant}.exe)
    run(${WINE} ${WORK_DIR}/host_${variant}.exe)
    expect_host_ok()
  endforeach()
endif()
message(STATUS "installed package builds and runs a host (${KIND})")
