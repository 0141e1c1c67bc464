#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tools/rpc/host_os.h"
#include "tools/rpc/utf8.h"

namespace tarvo::tools {
namespace {

std::string ProgramDirectory() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  std::string p(path, n);
  const std::size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Wine shows the Linux root as drive Z:, so a path from a Linux shell still
// works.
std::string WindowsPath(const std::string& path) {
  std::string out = !path.empty() && path[0] == '/' ? "Z:" + path : path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

template <typename Fn>
Fn ByOrdinal(HMODULE module, int ordinal) {
  FARPROC p = GetProcAddress(
      module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

}  // namespace

std::string DefaultLibraryPath() {
  return ProgramDirectory() + "\\tarvorpc.dll";
}

bool LoadTarvoLibrary(const std::string& path, LoadedLibrary* out,
                      std::string* error) {
  const std::string windows_path = WindowsPath(path);
  HMODULE module = LoadLibraryA(windows_path.c_str());
  if (module == nullptr) {
    *error = "cannot load " + windows_path + ": error " +
             std::to_string(GetLastError());
    return false;
  }
  // The exports are looked up by ordinal, as the hosts of this DLL do.
  LoadedLibrary l;
  l.create_rpc = ByOrdinal<CreateRpcFn>(module, 1);
  l.download_addr = ByOrdinal<DownloadAddrFn>(module, 2);
  l.download_addr_v2 = ByOrdinal<DownloadAddrV2Fn>(module, 3);
  if (l.create_rpc == nullptr || l.download_addr == nullptr ||
      l.download_addr_v2 == nullptr) {
    *error = windows_path + " lacks one of the ordinals 1, 2, 3";
    FreeLibrary(module);
    return false;
  }
  *out = l;
  return true;
}

std::FILE* SeparateLibraryOutput() {
  // The DLL and this program share msvcrt's descriptors, so moving descriptor 1
  // moves the DLL's printf too.
  std::fflush(stdout);
  const int results = _dup(_fileno(stdout));
  if (results < 0) return stdout;
  std::FILE* stream = _fdopen(results, "w");
  if (stream == nullptr || _dup2(_fileno(stderr), _fileno(stdout)) < 0) {
    if (stream != nullptr) std::fclose(stream);
    return stdout;
  }
  return stream;
}

std::string DisplayPath(const std::wstring& path) { return WideToUtf8(path); }

}  // namespace tarvo::tools
