# Builds msvc_host.c as an MSVC toolchain would (clang-cl for the MSVC target, lld-link
# with its defaults, so /SAFESEH on x86) against tarvorpc.lib of the installed build,
# and runs it under Wine beside the installed DLL. No C run-time and no Windows SDK:
# the few kernel32 functions the host calls get an import library of their own, made
# the same way.
# cmake -DBUILD_DIR= -DWORK_DIR= -DSOURCE_DIR= -DMACHINE=x86|x64 -DCLANG_CL= -DLLD_LINK=
#       -DDLLTOOL= -DWINE= -DLIBDIR= -P run_msvc_host_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

if(MACHINE STREQUAL "x86")
  set(target i686-pc-windows-msvc)
  set(dlltool_machine -m i386 -k)
  set(kernel32_exports "GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4")
elseif(MACHINE STREQUAL "x64")
  set(target x86_64-pc-windows-msvc)
  set(dlltool_machine -m i386:x86-64)
  set(kernel32_exports "GetStdHandle\n  WriteFile\n  ExitProcess")
else()
  message(FATAL_ERROR "MACHINE must be x86 or x64, not '${MACHINE}'")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(WRITE ${WORK_DIR}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n  ${kernel32_exports}\n")
run(${DLLTOOL} ${dlltool_machine} -D kernel32.dll -d ${WORK_DIR}/kernel32.def
    -l ${WORK_DIR}/kernel32.lib)

# INCLUDE and LIB are where an MSVC installation's headers and libraries would be: the
# host must build from the package alone. /Zl: no default C run-time library named in
# the object; /GS-: no security cookie, which needs the run-time.
run(${CMAKE_COMMAND} -E env --unset=INCLUDE --unset=LIB
    ${CLANG_CL} --target=${target} /nologo /c /O1 /GS- /Zl /W4 /WX -I${prefix}/include
    /Fo${WORK_DIR}/host.obj -- ${SOURCE_DIR}/msvc_host.c)
run(${CMAKE_COMMAND} -E env --unset=LIB
    ${LLD_LINK} /nologo /entry:HostMain /subsystem:console /out:${WORK_DIR}/host.exe
    ${WORK_DIR}/host.obj ${prefix}/${LIBDIR}/tarvorpc.lib ${WORK_DIR}/kernel32.lib)

file(COPY ${prefix}/bin/tarvorpc.dll DESTINATION ${WORK_DIR})
run(${WINE} ${WORK_DIR}/host.exe)
if(NOT last_output MATCHES "host ok")
  message(FATAL_ERROR "the host did not report success:\n${last_output}")
endif()
message(STATUS "${MACHINE} host built with clang-cl and lld-link runs:\n${last_output}")
