// Loading the shipped library at run time, the way a host program does: dlopen and
// dlsym by name on Linux, LoadLibrary and GetProcAddress by ordinal 1, 2, 3 on
// Windows. For the hosts in this tree (the end-to-end tests, tarvo-rpc, the
// benchmarks), so that they exercise the real artefact; never part of the library.
// One implementation per OS (host_loader_posix.cc, host_loader_windows.cc). The
// library stays loaded until the process ends.
#ifndef TARVO_API_HOST_LOADER_H_
#define TARVO_API_HOST_LOADER_H_

#include <string>

#include "include/tarvorpc.h"

namespace tarvo {

using CreateRpcFn = decltype(&CreateRpc);
using DownloadAddrFn = decltype(&RpcRequestDownloadAddr);
using DownloadAddrV2Fn = decltype(&RpcRequestDownloadAddrV2);

struct LoadedLibrary {
  CreateRpcFn create_rpc = nullptr;
  DownloadAddrFn download_addr = nullptr;
  DownloadAddrV2Fn download_addr_v2 = nullptr;
};

// Loads the library at `path` (on Windows a Linux path from Wine, "/...", is taken as
// drive Z:) and looks up its three exports. True with *out filled; false with a
// message in *error.
bool LoadTarvoLibrary(const std::string& path, LoadedLibrary* out, std::string* error);

}  // namespace tarvo

#endif  // TARVO_API_HOST_LOADER_H_
