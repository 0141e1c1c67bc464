# The reply verify key setting is checked at configure time: a value that is not 64
# hexadecimal digits stops the configuration with a message that says what it takes.
#   cmake -DMODULE_DIR=<cmake/> -DWORK=<folder> -P check_reply_key_setting.cmake
cmake_minimum_required(VERSION 3.25)
set(good d60513dcab18f65b0d3b59b69ec1d078bc125e359833b887d6208589d148efaf)
# value|wanted outcome (0 configured, 1 refused)
set(rows "${good}|0" "${good}00|1" "d60513dc|1" "g${good}|1" " ${good}|1" "|0")
file(MAKE_DIRECTORY "${WORK}")
set(index 0)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "\\|[01]$" "" value "${row}")
  string(REGEX MATCH "[01]$" wanted "${row}")
  set(script "${WORK}/row${index}.cmake")
  file(WRITE "${script}"
       "list(APPEND CMAKE_MODULE_PATH \"${MODULE_DIR}\")\ninclude(TarvoReplyKey)\n"
       "tarvo_reply_key_source(\"${WORK}/row${index}.cc\" \"${value}\" TARVO_REPLY_VERIFY_KEY)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    set(got 0)
  else()
    set(got 1)
  endif()
  if(NOT got EQUAL wanted)
    message(FATAL_ERROR "TARVO_REPLY_VERIFY_KEY \"${value}\": exit ${rc}, wanted ${wanted}: ${err}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " err "${err}")  # as CMake wraps it
  if(got EQUAL 1 AND NOT err MATCHES "exactly 64 hexadecimal digits")
    message(FATAL_ERROR "TARVO_REPLY_VERIFY_KEY \"${value}\": the message does not say what it takes: ${err}")
  endif()
  if(got EQUAL 0 AND NOT value STREQUAL "")
    file(READ "${WORK}/row${index}.cc" generated)
    if(NOT generated MATCHES "= true;" OR NOT generated MATCHES "0xd6, 0x05, 0x13")
      message(FATAL_ERROR "the key file for \"${value}\" does not hold its bytes: ${generated}")
    endif()
  endif()
  math(EXPR index "${index} + 1")
endforeach()
