# Checks what the shipped library exports and imports, from the outside, with the
# binary tools of its toolchain:
#   cmake -DLIBRARY=<file> -DKIND=so|dll -DTOOL=<nm or objdump> -P check_artefact.cmake
# so: exactly the exported functions (C names, no C++ symbol, nothing else).
# dll: the calls at ordinals 1-3, the proxy setting at 4, the diagnostics at 5 and 6
# and the connection options at 7, under undecorated names, and only system DLLs
# among the imports.
cmake_minimum_required(VERSION 3.25)
set(exports CreateRpc RpcGetLastErrorText RpcRequestDownloadAddr RpcRequestDownloadAddrV2
            RpcSetOption RpcSetProxy RpcSetTraceCallback)

if(KIND STREQUAL "so")
  execute_process(COMMAND ${TOOL} -D --defined-only --format=posix ${LIBRARY}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE " .*" "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL exports)
    message(FATAL_ERROR "exported symbols are [${names}], expected [${exports}]")
  endif()
elseif(KIND STREQUAL "dll")
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  if(NOT out MATCHES "Ordinal Base[ \t]+1\n")
    message(FATAL_ERROR "ordinals do not start at 1")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)*)" table "${out}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z0-9_@]+" rows "${CMAKE_MATCH_1}")
  # By name, with each ordinal less the base of 1.
  set(want "[   0] CreateRpc;[   5] RpcGetLastErrorText;[   1] RpcRequestDownloadAddr;"
           "[   2] RpcRequestDownloadAddrV2;[   6] RpcSetOption;[   3] RpcSetProxy;"
           "[   4] RpcSetTraceCallback")
  string(REPLACE ";;" ";" want "${want}")
  if(NOT rows STREQUAL want)
    message(FATAL_ERROR "export table is [${rows}], expected [${want}] (ordinals 1-7)")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
  # System DLLs that Windows loads only from the system folder (the known DLLs), so
  # that a copy planted beside the host program is never taken. Others (iphlpapi,
  # netapi32) are loaded at run time by full path.
  set(system KERNEL32.DLL MSVCRT.DLL WS2_32.DLL ADVAPI32.DLL SHELL32.DLL USER32.DLL OLE32.DLL)
  foreach(import ${imports})
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(TOUPPER "${dll}" dll)
    if(NOT dll IN_LIST system)
      message(FATAL_ERROR "tarvorpc.dll imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "KIND must be so or dll")
endif()
