# Small functions that give every folder library and test the same shape.

add_library(tarvo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tarvo_warnings INTERFACE -Wall -Wextra -Wshadow)
  if(TARVO_WERROR)
    target_compile_options(tarvo_warnings INTERFACE -Werror)
  endif()
endif()

# Byte-level code also builds with -Wconversion.
add_library(tarvo_strict_warnings INTERFACE)
target_link_libraries(tarvo_strict_warnings INTERFACE tarvo_warnings)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tarvo_strict_warnings INTERFACE -Wconversion -Wsign-conversion)
endif()

# tarvo_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [STRICT])
# One position-independent static library per folder. Sources include headers by
# their path from the top of the tree ("wire/envelope.h").
function(tarvo_library name)
  cmake_parse_arguments(A "STRICT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_STRICT)
    target_link_libraries(${name} PRIVATE tarvo_strict_warnings)
  else()
    target_link_libraries(${name} PRIVATE tarvo_warnings)
  endif()
endfunction()

# tarvo_test(<name> SOURCES ... [DEPS ...])
# One test executable per unit, registered with ctest as one test, so that the Windows
# build starts one Wine process per binary rather than one per test case.
function(tarvo_test name)
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main tarvo_warnings)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# tarvo_proto(<target> <file.proto> ...): generates lite-runtime classes with the build's
# protoc into the build tree and adds them to <target>.
function(tarvo_proto target)
  set(out_dir ${PROJECT_BINARY_DIR}/generated)
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(generated ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${generated}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${TARVO_PROTOC} --proto_path=${PROJECT_SOURCE_DIR} --cpp_out=${out_dir} ${abs}
      DEPENDS ${abs} ${TARVO_PROTOC}
      COMMENT "protoc ${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${generated})
  endforeach()
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
endfunction()

# The Windows DLL's module definition and the machine its import libraries are made
# for. x86 decorates the __stdcall names (CreateRpc@36); x64 has one calling
# convention and no decoration. The ordinals are the same in both.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TARVO_DLL_DEF ${PROJECT_SOURCE_DIR}/api/tarvorpc_x64.def)
    set(TARVO_DLLTOOL_MACHINE i386:x86-64)
  else()
    set(TARVO_DLL_DEF ${PROJECT_SOURCE_DIR}/api/tarvorpc.def)
    set(TARVO_DLLTOOL_MACHINE i386)
  endif()
endif()
