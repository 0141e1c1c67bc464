# Cross toolchain for the 32-bit Windows DLL: Debian's mingw-w64 i686 compilers.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARVO_MINGW_PREFIX i686-w64-mingw32)
set(TARVO_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-posix.cmake)
