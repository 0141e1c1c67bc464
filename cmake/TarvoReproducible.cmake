# The same sources give the same binaries wherever they are built: the file names that
# __FILE__ and the debug information carry are written relative to the source tree
# (".") and the build tree ("build"), and those of the Windows dependencies relative to
# their prefix ("deps"), so no builder's folder ends up in a library. The build tree is
# mapped last, so that it wins when it lies inside the source tree. The PE linker would
# also write the time of the link into each image: it writes 0 instead.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  if(TARVO_WIN_DEPS_PREFIX)
    add_compile_options(-ffile-prefix-map=${TARVO_WIN_DEPS_PREFIX}=deps)
  endif()
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()
