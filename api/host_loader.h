// Loading the shipped library at run time, the way a host program does: dlopen and
// dlsym by name on Linux, LoadLibrary and GetProcAddress by ordinal 1, 2, 3 on
// Windows (and the later ones, 4 to 8, where present). For the hosts in this tree (the
// end-to-end tests, tarvo-rpc, the benchmarks), so that they exercise the real artefact;
// never part of the library.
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
using SetProxyFn = decltype(&RpcSetProxy);
using SetTraceCallbackFn = decltype(&RpcSetTraceCallback);
using GetLastErrorTextFn = decltype(&RpcGetLastErrorText);
using SetOptionFn = decltype(&RpcSetOption);
using CancelFn = decltype(&RpcCancel);

struct LoadedLibrary {
  CreateRpcFn create_rpc = nullptr;
  DownloadAddrFn download_addr = nullptr;
  DownloadAddrV2Fn download_addr_v2 = nullptr;
  // The proxy setting (ordinal 4); null in a library from before it.
  SetProxyFn set_proxy = nullptr;
  // The diagnostics (ordinals 5 and 6); null in a library from before them.
  SetTraceCallbackFn set_trace_callback = nullptr;
  GetLastErrorTextFn get_last_error_text = nullptr;
  // The connection options (ordinal 7); null in a library from before them.
  SetOptionFn set_option = nullptr;
  // Cancelling a client identifier's calls (ordinal 8); null in a library from before it.
  CancelFn cancel = nullptr;
};

// Loads the library at `path` (UTF-8; on Windows a Linux path from Wine, "/...", is taken as
// drive Z:), or, for a bare name without a slash, the one the system's loader finds
// by its search (dlopen's, LoadLibrary's), and looks up its exports: the three calls are required,
// the diagnostics are taken where present. True with *out filled; false with a message in *error.
bool LoadTarvoLibrary(const std::string& path, LoadedLibrary* out, std::string* error);

}  // namespace tarvo

#endif  // TARVO_API_HOST_LOADER_H_
