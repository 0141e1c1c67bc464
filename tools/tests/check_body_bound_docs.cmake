# Checks that the largest body the documents state is the one tarvo-rpc computes:
#   cmake -DPROGRAM=tarvo-rpc -DDOC=doc/tarvo-rpc.md -DPAGE=doc/tarvorpc.3 -DSIGNED=ON|OFF
#         -P check_body_bound_docs.cmake
# The usage text (and so --help and the tool's manual page, made from it) states the
# bound of the library of its build; doc/tarvo-rpc.md and tarvorpc(3) state the one of
# a library without a reply verify key, compared with --help when this build is such a
# one.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help exited ${rc}")
endif()
# A line break may fall anywhere between the words.
string(REGEX REPLACE "[ \n]+" " " help "${help}")
file(READ ${DOC} doc)
string(REGEX REPLACE "[ \n]+" " " doc "${doc}")
file(READ ${PAGE} page)
string(REGEX REPLACE "[ \n]+" " " page "${page}")

set(faults "")
foreach(source help doc page)
  if(source STREQUAL "page")
    set(pattern "A body of up to ([0-9]+) bytes fits to any server name of up to ([0-9]+) characters")
  else()
    set(pattern "[ (]([0-9]+) bytes to any server name of up to ([0-9]+) characters")
  endif()
  string(REGEX MATCHALL "${pattern}" found "${${source}}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    list(APPEND faults "${source}: ${count} statements of the bound, wanted one")
    continue()
  endif()
  string(REGEX MATCH "${pattern}" _ "${found}")
  set(${source}_bytes ${CMAKE_MATCH_1})
  set(${source}_name ${CMAKE_MATCH_2})
endforeach()

if(NOT faults)
  set(want_bytes ${doc_bytes})
  if(NOT SIGNED)
    set(want_bytes ${help_bytes})
  endif()
  foreach(source doc page)
    if(NOT ${source}_bytes STREQUAL want_bytes OR NOT ${source}_name STREQUAL help_name)
      list(APPEND faults "${source} states ${${source}_bytes} bytes to names of up to "
                         "${${source}_name} characters; wanted ${want_bytes} and ${help_name}")
    endif()
  endforeach()
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "the stated largest body disagrees:\n  ${text}")
endif()
