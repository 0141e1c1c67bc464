#include <dlfcn.h>

#include "api/host_loader.h"

namespace tarvo {

bool LoadTarvoLibrary(const std::string& path, LoadedLibrary* out, std::string* error) {
  // As dlopen takes it: a bare name is searched for (LD_LIBRARY_PATH, the loader's
  // cache, the system's folders), a path with a slash is that file.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  LoadedLibrary l;
  l.create_rpc = reinterpret_cast<CreateRpcFn>(dlsym(handle, "CreateRpc"));
  l.download_addr = reinterpret_cast<DownloadAddrFn>(dlsym(handle, "RpcRequestDownloadAddr"));
  l.download_addr_v2 =
      reinterpret_cast<DownloadAddrV2Fn>(dlsym(handle, "RpcRequestDownloadAddrV2"));
  l.set_trace_callback =
      reinterpret_cast<SetTraceCallbackFn>(dlsym(handle, "RpcSetTraceCallback"));
  l.set_proxy = reinterpret_cast<SetProxyFn>(dlsym(handle, "RpcSetProxy"));
  l.get_last_error_text =
      reinterpret_cast<GetLastErrorTextFn>(dlsym(handle, "RpcGetLastErrorText"));
  l.set_option = reinterpret_cast<SetOptionFn>(dlsym(handle, "RpcSetOption"));
  l.cancel = reinterpret_cast<CancelFn>(dlsym(handle, "RpcCancel"));
  if (l.create_rpc == nullptr || l.download_addr == nullptr || l.download_addr_v2 == nullptr) {
    *error = path + " lacks one of CreateRpc, RpcRequestDownloadAddr, RpcRequestDownloadAddrV2";
    dlclose(handle);
    return false;
  }
  *out = l;
  return true;
}

}  // namespace tarvo
