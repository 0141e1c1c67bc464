# Debian's usual hardening for everything this tree builds with GCC: stack protector,
# and on Linux fortified C library calls, control-flow protection and a read-only,
# eagerly bound relocation table. The Windows build links the stack protector's
# run-time statically, like the rest, so that the DLL needs no extra DLL. Sanitizer and
# fuzz builds go without: their run-times check the same things their own way.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TARVO_SANITIZE AND NOT TARVO_FUZZ)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong)
  if(NOT WIN32)
    # Fortification needs the optimiser (glibc warns without it).
    add_compile_options(
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
      -fcf-protection)
    add_link_options(-Wl,-z,relro,-z,now)
  endif()
  set(TARVO_HARDENED ON)
else()
  set(TARVO_HARDENED OFF)
endif()
