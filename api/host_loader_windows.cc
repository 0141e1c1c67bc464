#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "api/host_loader.h"
#include "platform/windows_text.h"

namespace tarvo {
namespace {

// Wine shows the Linux root as drive Z:, so a path from a Linux shell or build works.
std::string WindowsPath(const std::string& path) {
  std::string out = !path.empty() && path[0] == '/' ? "Z:" + path : path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// `path` is UTF-8: loaded by its wide form, so that a folder outside the ANSI code
// page is found. Bytes that are not UTF-8 become U+FFFD, which names no file.
HMODULE LoadByWidePath(const std::string& path) {
  const std::wstring wide = platform::Wide(path);
  if (wide.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return LoadLibraryW(wide.c_str());
}

template <typename Fn>
Fn ByOrdinal(HMODULE module, int ordinal) {
  FARPROC p = GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

}  // namespace

bool LoadTarvoLibrary(const std::string& path, LoadedLibrary* out, std::string* error) {
  const std::string windows_path = WindowsPath(path);
  HMODULE module = LoadByWidePath(windows_path);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    *error = "cannot load " + windows_path + ": error " + std::to_string(code);
    if (code == ERROR_MOD_NOT_FOUND) {
      // 126 is also what a missing dependency of the DLL gives.
      *error += windows_path.find_first_of("\\:") == std::string::npos
                    ? " (not found: a bare name is looked for in this program's folder, "
                      "the system folders, the current folder and the folders of PATH)"
                    : " (not found: no such file, or a DLL it needs is missing)";
    } else if (code == ERROR_BAD_EXE_FORMAT) {
      *error += sizeof(void*) == 8
                    ? " (not a DLL for this 64-bit program: load the x64 tarvorpc.dll)"
                    : " (not a DLL for this 32-bit program: load the x86 tarvorpc.dll)";
    }
    return false;
  }
  // The exports are looked up by ordinal, as the hosts of this DLL do.
  LoadedLibrary l;
  l.create_rpc = ByOrdinal<CreateRpcFn>(module, 1);
  l.download_addr = ByOrdinal<DownloadAddrFn>(module, 2);
  l.download_addr_v2 = ByOrdinal<DownloadAddrV2Fn>(module, 3);
  l.set_trace_callback = ByOrdinal<SetTraceCallbackFn>(module, 5);
  l.get_last_error_text = ByOrdinal<GetLastErrorTextFn>(module, 6);
  l.set_proxy = ByOrdinal<SetProxyFn>(module, 4);
  l.set_option = ByOrdinal<SetOptionFn>(module, 7);
  l.cancel = ByOrdinal<CancelFn>(module, 8);
  if (l.create_rpc == nullptr || l.download_addr == nullptr || l.download_addr_v2 == nullptr) {
    *error = windows_path + " lacks one of the ordinals 1, 2, 3";
    FreeLibrary(module);
    return false;
  }
  *out = l;
  return true;
}

}  // namespace tarvo
