# Cross toolchain for the 64-bit Windows DLL: Debian's mingw-w64 x86-64 compilers.
# Its test programs run under Wine's 64-bit loader; Debian's `wine` command is the
# 32-bit one, and the 64-bit one sits beside it in /usr/lib/wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVO_MINGW_PREFIX x86_64-w64-mingw32)
set(TARVO_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-posix.cmake)
