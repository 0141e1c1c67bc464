/*
 * Fills the export table with dlopen and dlsym on the first call and returns the same table
 * afterwards. The handle is never closed, since the function pointers are valid only while the
 * library stays loaded.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "tests/library.h"

namespace tarvo::testing {

const Library& TheLibrary() {
  static const Library library = [] {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    void* handle = dlopen(TARVORPC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", TARVORPC_LIBRARY_PATH, dlerror());
      std::abort();
    }
    Library l;
    l.create_rpc = reinterpret_cast<CreateRpcFn>(dlsym(handle, "CreateRpc"));
    l.download_addr = reinterpret_cast<DownloadAddrFn>(dlsym(handle, "RpcRequestDownloadAddr"));
    l.download_addr_v2 =
        reinterpret_cast<DownloadAddrV2Fn>(dlsym(handle, "RpcRequestDownloadAddrV2"));
    if (!l.create_rpc || !l.download_addr || !l.download_addr_v2) std::abort();
    return l;
  }();
  return library;
}

}  // namespace tarvo::testing
