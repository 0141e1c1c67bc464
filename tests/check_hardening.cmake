# Checks that the shipped binaries carry the build's hardening, from the outside:
#   cmake -DKIND=elf -DREADELF=<readelf> -DOBJDUMP=<objdump> -DFILES="<file>:<symbol>;..."
#         -P check_hardening.cmake
#   cmake -DKIND=pe -DOBJDUMP=<objdump> -DFILES=<dll> -P check_hardening.cmake
# elf: a read-only relocation table bound at load (GNU_RELRO, BIND_NOW), the stack
# protector (__stack_chk_fail imported), fortified C library calls (a __*_chk import
# besides it), and control-flow protection (the symbol's first instruction is endbr64).
# pe: the stack protector's run-time linked in (defined in the code section), so that
# no extra DLL is needed.
cmake_minimum_required(VERSION 3.25)

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures)
if(KIND STREQUAL "elf")
  foreach(entry ${FILES})
    string(REGEX REPLACE ":[^:]*$" "" file "${entry}")
    string(REGEX REPLACE "^.*:" "" symbol "${entry}")
    get_filename_component(name "${file}" NAME)
    run(segments ${READELF} -lW ${file})
    if(NOT segments MATCHES "GNU_RELRO")
      list(APPEND failures "${name}: no GNU_RELRO segment (-z relro)")
    endif()
    run(dynamic ${READELF} -dW ${file})
    if(NOT dynamic MATCHES "BIND_NOW|Flags:[^\n]* NOW")
      list(APPEND failures "${name}: not bound at load (-z now)")
    endif()
    run(symbols ${READELF} --dyn-syms -W ${file})
    if(NOT symbols MATCHES "__stack_chk_fail")
      list(APPEND failures "${name}: no stack protector (-fstack-protector-strong)")
    endif()
    string(REGEX MATCHALL "__[a-z]+_chk[@ \n]" fortified "${symbols}")
    if(NOT fortified)
      list(APPEND failures "${name}: no fortified call (-D_FORTIFY_SOURCE=2)")
    endif()
    run(code ${OBJDUMP} -d --no-show-raw-insn ${file})
    string(REGEX MATCH "<${symbol}>:\n[^\n]*" entry_code "${code}")
    if(NOT entry_code MATCHES "endbr64")
      list(APPEND failures "${name}: ${symbol} does not start with endbr64 (-fcf-protection)")
    endif()
  endforeach()
elseif(KIND STREQUAL "pe")
  foreach(file ${FILES})
    get_filename_component(name "${file}" NAME)
    run(symbols ${OBJDUMP} -t ${file})
    # Pulled from the static run-time only when the compiled code refers to it (x86
    # symbols carry one more leading underscore than x64 ones).
    if(NOT symbols MATCHES "\\(sec +1\\)[^\n]* _?__stack_chk_fail\n")
      list(APPEND failures "${name}: no stack protector linked in (-fstack-protector-strong)")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "KIND must be elf or pe")
endif()
if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "not hardened:\n  ${text}")
endif()
