# Writes a tool's manual page (gzip'd, as Debian installs them) from its own --help and
# --version, and the --help of each of its commands, so the page never drifts from the
# program. Run at build time:
# cmake -DPROGRAM= -DNAME= -DVERSION= -DOUTPUT=<page.1.gz> [-DCOMMANDS=a;b] -DHELP2MAN=
#       [-DSEE_ALSO=<pages>] [-DDOCS=<the folder of the documentation, under the prefix>
#       -DDOC_PAGE=<the tool's page in it>]
#       -P TarvoManPage.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(work ${OUTPUT} DIRECTORY)
get_filename_component(page ${OUTPUT} NAME_WE)
set(include_file ${work}/${page}.h2m)
set(text "")
if(COMMANDS)
  string(APPEND text "[COMMANDS]\n")
  foreach(command ${COMMANDS})
    execute_process(COMMAND ${PROGRAM} ${command} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${rc})")
    endif()
    # Shown as written: roff's escape character, and a line that would read as a
    # request, are quoted.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    string(APPEND text ".SS \"${command}\"\n.nf\n${help}.fi\n")
  endforeach()
endif()
if(SEE_ALSO OR DOCS)
  string(APPEND text "[SEE ALSO]\n")
  if(SEE_ALSO)
    string(APPEND text "${SEE_ALSO}\n")
  endif()
  if(DOCS)
    string(APPEND text ".PP\nThe full documentation:\n"
                       ".I ${DOCS}/${DOC_PAGE}\nunder the installation prefix\n"
                       ".RI ( /usr/${DOCS}/${DOC_PAGE}\nfrom the Debian package).\n")
  endif()
endif()
set(include_option "")
if(text)
  file(WRITE ${include_file} "${text}")
  set(include_option --include=${include_file})
endif()

execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name=${NAME}
                        --version-string=${VERSION} ${include_option}
                        --output=${work}/${page}.1 ${PROGRAM}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${rc}): ${err}")
endif()
execute_process(COMMAND gzip -9n -c ${work}/${page}.1 OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page}.1 failed (${rc})")
endif()
