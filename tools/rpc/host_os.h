// What tarvo-rpc needs from the operating system: loading the tarvorpc library
// at run time, the way a host program does (dlopen and dlsym by name on Linux,
// LoadLibrary and GetProcAddress by ordinal 1, 2, 3 on Windows), moving the
// library's diagnostic lines off standard output, and showing a store path in
// the OS's notation. The tool never links the library, so it exercises the
// shipped artefact and can be pointed at any build of it.
//
// One implementation per OS (host_os_posix.cc, host_os_windows.cc). Call from
// the main thread; the library stays loaded until the process ends.
#ifndef TARVO_TOOLS_RPC_HOST_OS_H_
#define TARVO_TOOLS_RPC_HOST_OS_H_

#include <cstdio>
#include <string>

#include "include/tarvorpc.h"

namespace tarvo::tools {

using CreateRpcFn = decltype(&CreateRpc);
using DownloadAddrFn = decltype(&RpcRequestDownloadAddr);
using DownloadAddrV2Fn = decltype(&RpcRequestDownloadAddrV2);

struct LoadedLibrary {
  CreateRpcFn create_rpc = nullptr;
  DownloadAddrFn download_addr = nullptr;
  DownloadAddrV2Fn download_addr_v2 = nullptr;
};

// Where the library is looked for when no path is given: beside the program,
// and on Linux, when it is not there, in the installed layout's library folder
// (../lib).
std::string DefaultLibraryPath();

// Loads the library at `path` (on Windows a Linux path from Wine, "/...", is
// taken as drive Z:) and looks up its three exports. True with *out filled;
// false with a message in *error.
bool LoadTarvoLibrary(const std::string& path, LoadedLibrary* out,
                      std::string* error);

// The library writes diagnostic lines ("addr ... not good...") to standard
// output. So that the tool's standard output carries only its answers, this
// sends file descriptor 1 to standard error and returns a stream on the
// original standard output for the tool's own results. Call once, before
// loading the library. When that fails, returns stdout unchanged.
std::FILE* SeparateLibraryOutput();

// A path in the identity code's Windows notation as this OS shows it, in UTF-8:
// on Linux the backslashes become slashes.
std::string DisplayPath(const std::wstring& path);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_HOST_OS_H_
