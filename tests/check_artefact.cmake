# Checks what the shipped library exports and imports, from the outside, with the
# binary tools of its toolchain:
#   cmake -DLIBRARY=<file> -DKIND=so|dll -DTOOL=<nm or objdump> -P check_artefact.cmake
# so: exactly the exported functions (C names, no C++ symbol, nothing else).
# dll: the calls at ordinals 1-3, the proxy setting at 4, the diagnostics at 5 and 6,
# the connection options at 7 and cancelling at 8, under undecorated names; Windows 7
# in the PE header; and every import in the pinned list -DALLOWED_IMPORTS=<file> of what
# Windows 7 SP1 has (system DLLs only, no GUI library).
cmake_minimum_required(VERSION 3.25)
set(exports CreateRpc RpcCancel RpcGetLastErrorText RpcRequestDownloadAddr
            RpcRequestDownloadAddrV2 RpcSetOption RpcSetProxy RpcSetTraceCallback)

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
  set(want "[   0] CreateRpc;[   7] RpcCancel;[   5] RpcGetLastErrorText;"
           "[   1] RpcRequestDownloadAddr;[   2] RpcRequestDownloadAddrV2;[   6] RpcSetOption;"
           "[   3] RpcSetProxy;[   4] RpcSetTraceCallback")
  string(REPLACE ";;" ";" want "${want}")
  if(NOT rows STREQUAL want)
    message(FATAL_ERROR "export table is [${rows}], expected [${want}] (ordinals 1-8)")
  endif()
  # The oldest Windows the DLL supports, Windows 7 (6.1), in the PE header.
  foreach(field Subsystem OSystem)
    if(NOT out MATCHES "Major${field}Version[ \t]+6\n" OR
       NOT out MATCHES "Minor${field}Version[ \t]+1\n")
      message(FATAL_ERROR "the PE header's ${field} version is not 6.1 (Windows 7)")
    endif()
  endforeach()
  # Every imported function, as "DLL function", against the pinned list of what
  # Windows 7 SP1 has (ALLOWED_IMPORTS). objdump lists each DLL's imports under its
  # "DLL Name:" line, one per line as "<vma> <hint> <name>", and ends the DLL with an
  # empty line.
  file(STRINGS "${ALLOWED_IMPORTS}" allowed REGEX "^[^#]")
  string(REPLACE "\n" ";" lines "${out}")
  set(dll "")
  set(imports)
  foreach(line IN LISTS lines)
    if(line MATCHES "DLL Name: ([^ \t]+)")
      string(TOUPPER "${CMAKE_MATCH_1}" dll)
    elseif(dll AND line MATCHES "^\t[0-9a-f]+\t *[0-9]+  ([A-Za-z0-9_@?]+)")
      list(APPEND imports "${dll} ${CMAKE_MATCH_1}")
    elseif(line STREQUAL "")
      set(dll "")
    endif()
  endforeach()
  if(NOT imports)
    message(FATAL_ERROR "no imports read from ${LIBRARY}")
  endif()
  set(unknown)
  foreach(import IN LISTS imports)
    if(NOT import IN_LIST allowed)
      list(APPEND unknown "${import}")
    endif()
  endforeach()
  if(unknown)
    string(REPLACE ";" ", " unknown "${unknown}")
    message(FATAL_ERROR "tarvorpc.dll imports what tests/windows_imports.txt does not allow "
                        "(a GUI library, a DLL that is not a system DLL, or a function "
                        "Windows 7 SP1 may lack): ${unknown}")
  endif()
else()
  message(FATAL_ERROR "KIND must be so or dll")
endif()
