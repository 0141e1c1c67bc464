# tarvo_version_resource(<target> DESCRIPTION <text>)
# Gives a Windows image its version resource from the one template, version.rc.in:
# the project's version as FileVersion and ProductVersion, the image's own file name
# as OriginalFilename. windres compiles it; nothing in it depends on the time or the
# folder of the build, so two builds of one commit stay byte-identical. Nothing on
# other systems.
function(tarvo_version_resource target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(A "" "DESCRIPTION" "" ${ARGN})
  get_target_property(_type ${target} TYPE)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  if(_type STREQUAL "SHARED_LIBRARY")
    set(TARVO_RC_FILETYPE VFT_DLL)
    set(TARVO_RC_FILE_NAME ${_name}.dll)
  else()
    set(TARVO_RC_FILETYPE VFT_APP)
    set(TARVO_RC_FILE_NAME ${_name}.exe)
  endif()
  set(TARVO_RC_DESCRIPTION "${A_DESCRIPTION}")
  set(TARVO_RC_INTERNAL_NAME ${_name})
  set(_rc ${PROJECT_BINARY_DIR}/generated/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()
