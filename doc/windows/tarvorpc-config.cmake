# tarvorpc from the Windows zip. find_package(tarvorpc) with CMAKE_PREFIX_PATH (or
# tarvorpc_DIR) set to the unpacked folder gives the imported target
# tarvorpc::tarvorpc: the DLL of the consumer's bitness (x86/ for 32-bit, x64/ for
# 64-bit), the import library for its linker (tarvorpc.lib for MSVC's link, clang-cl and
# lld-link; libtarvorpc.dll.a for mingw) and include/. tarvorpc-config-version.cmake
# refuses a consumer that is not Windows or neither 32- nor 64-bit.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tarvorpc_dir "${CMAKE_CURRENT_LIST_DIR}/x64")
else()
  set(_tarvorpc_dir "${CMAKE_CURRENT_LIST_DIR}/x86")
endif()
if(MINGW)
  set(_tarvorpc_implib "${_tarvorpc_dir}/libtarvorpc.dll.a")
else()
  set(_tarvorpc_implib "${_tarvorpc_dir}/tarvorpc.lib")
endif()
if(NOT TARGET tarvorpc::tarvorpc)
  add_library(tarvorpc::tarvorpc SHARED IMPORTED)
  set_target_properties(tarvorpc::tarvorpc PROPERTIES
    IMPORTED_LOCATION "${_tarvorpc_dir}/tarvorpc.dll"
    IMPORTED_IMPLIB "${_tarvorpc_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/include")
endif()
unset(_tarvorpc_dir)
unset(_tarvorpc_implib)
