# Third-party dependencies for both targets.
#
# Native: Debian's packages. Windows (cross): protobuf-lite and GoogleTest built from
# Debian's sources by scripts/win-deps into TARVO_WIN_DEPS_PREFIX, and Boost's headers
# through a folder that holds nothing but the boost tree, so that the Linux system
# include directory never enters the cross build.

find_program(TARVO_PROTOC protoc REQUIRED)
# The name lookup's helper thread.
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  set(TARVO_WIN_DEPS_PREFIX "" CACHE PATH
      "Install prefix of the cross-built protobuf-lite and GoogleTest (scripts/win-deps)")
  if(NOT TARVO_WIN_DEPS_PREFIX OR NOT EXISTS "${TARVO_WIN_DEPS_PREFIX}")
    message(FATAL_ERROR "TARVO_WIN_DEPS_PREFIX must name the folder scripts/win-deps filled.")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH "${TARVO_WIN_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${TARVO_WIN_DEPS_PREFIX}")
  find_package(protobuf CONFIG REQUIRED)
  # libsodium, static, built by scripts/win-deps from Debian's source.
  set(TARVO_SODIUM_LIBRARY "${TARVO_WIN_DEPS_PREFIX}/lib/libsodium.a")
  if(NOT EXISTS "${TARVO_SODIUM_LIBRARY}" OR NOT EXISTS "${TARVO_WIN_DEPS_PREFIX}/include/sodium.h")
    message(FATAL_ERROR "no libsodium in ${TARVO_WIN_DEPS_PREFIX}: run scripts/win-deps again")
  endif()
  add_library(tarvo_sodium INTERFACE)
  target_include_directories(tarvo_sodium SYSTEM INTERFACE "${TARVO_WIN_DEPS_PREFIX}/include")
  target_link_libraries(tarvo_sodium INTERFACE "${TARVO_SODIUM_LIBRARY}")
  # Its headers would otherwise declare every function as imported from a DLL.
  target_compile_definitions(tarvo_sodium INTERFACE SODIUM_STATIC=1)
  if(TARVO_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
  endif()

  set(_boost_root "${PROJECT_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${_boost_root}/boost")
    file(MAKE_DIRECTORY "${_boost_root}")
    file(CREATE_LINK /usr/include/boost "${_boost_root}/boost" SYMBOLIC)
  endif()
  add_library(tarvo_boost_headers INTERFACE)
  target_include_directories(tarvo_boost_headers SYSTEM INTERFACE "${_boost_root}")
  add_library(Boost::headers ALIAS tarvo_boost_headers)
else()
  find_package(Protobuf REQUIRED)
  find_package(Boost REQUIRED)
  # Debian's libsodium-dev.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TARVO_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(tarvo_sodium INTERFACE)
  target_link_libraries(tarvo_sodium INTERFACE PkgConfig::TARVO_SODIUM)
  if(TARVO_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

execute_process(COMMAND ${TARVO_PROTOC} --version OUTPUT_VARIABLE _protoc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^libprotoc " "" _protoc_version "${_protoc_version}")
if(CMAKE_CROSSCOMPILING)
  set(_runtime_version "${protobuf_VERSION}")
else()
  set(_runtime_version "${Protobuf_VERSION}")
endif()
if(NOT _protoc_version VERSION_EQUAL _runtime_version)
  message(FATAL_ERROR "protoc ${_protoc_version} does not match the protobuf runtime "
                      "${_runtime_version}; generated code must match its runtime.")
endif()
