#include "platform/system_library.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>

namespace tarvo::platform {
namespace {

// The search flags came with AddDllDirectory; a kernel32 without it refuses them.
bool HasSearchFlags() {
  static const bool has = [] {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr && GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
  }();
  return has;
}

std::wstring SystemFolderPath(const wchar_t* file_name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  return path + file_name;
}

}  // namespace

void* LoadLibraryWithSystemDependencies(const std::wstring& path) {
  if (path.empty()) return nullptr;
  const DWORD flags = HasSearchFlags()
                          ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                          : LOAD_WITH_ALTERED_SEARCH_PATH;
  return LoadLibraryExW(path.c_str(), nullptr, flags);
}

void* LoadSystemLibrary(const wchar_t* file_name,
                        std::initializer_list<const wchar_t*> loaded_later) {
  for (const wchar_t* dependency : loaded_later) {
    const std::wstring path = SystemFolderPath(dependency);
    if (!path.empty()) LoadLibraryWithSystemDependencies(path);
  }
  const std::wstring path = SystemFolderPath(file_name);
  return path.empty() ? nullptr : LoadLibraryWithSystemDependencies(path);
}

}  // namespace tarvo::platform
