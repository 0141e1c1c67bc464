/*
 * Loads the DLL on the first call and looks its exports up by ordinal instead of by name. The
 * module is never freed, so the pointers in the static table stay valid until the process ends.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/library.h"

namespace tarvo::testing {
namespace {

// The build's path is a Linux one; Wine shows the Linux root as drive Z:.
std::string WindowsPath(const char* path) {
  // "/build/a.dll" becomes "Z:\build\a.dll"; a path without a leading slash gets no drive.
  std::string out = path[0] == '/' ? std::string("Z:") + path : std::string(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

template <typename Fn>
Fn ByOrdinal(HMODULE module, int ordinal) {
  // GetProcAddress takes an ordinal in place of the name pointer when all bits above the low 16
  // are zero.
  FARPROC p = GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
  if (p == nullptr) {
    std::fprintf(stderr, "ordinal %d missing\n", ordinal);
    std::abort();
  }
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

}  // namespace

const Library& TheLibrary() {
  static const Library library = [] {
    const std::string path = WindowsPath(TARVORPC_LIBRARY_PATH);
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load %s: error %lu\n", path.c_str(), GetLastError());
      std::abort();
    }
    Library l;
    // These numbers must match the DLL's export ordinals: a swapped pair would still load, but
    // calls would go through the wrong function type.
    l.create_rpc = ByOrdinal<CreateRpcFn>(module, 1);
    l.download_addr = ByOrdinal<DownloadAddrFn>(module, 2);
    l.download_addr_v2 = ByOrdinal<DownloadAddrV2Fn>(module, 3);
    return l;
  }();
  return library;
}

}  // namespace tarvo::testing
