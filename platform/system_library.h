// Loading DLLs of the system folder at run time (Windows only), so that neither they
// nor the DLLs they load in turn are taken from anywhere else: the host program's
// folder comes first in the usual search, and a DLL planted there under a system
// DLL's name would run inside the host. The library never changes the process's own
// DLL search settings (SetDefaultDllDirectories, SetDllDirectory); each load says
// where to look. Thread-safe.
#ifndef TARVO_PLATFORM_SYSTEM_LIBRARY_H_
#define TARVO_PLATFORM_SYSTEM_LIBRARY_H_

#include <initializer_list>
#include <string>

namespace tarvo::platform {

// Loads the DLL at the full path `path`, with the DLLs it imports looked for in its
// own folder and the system folder only (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_SYSTEM32). A Windows 7 that lacks those flags (they came with
// update KB2533623) gets LOAD_WITH_ALTERED_SEARCH_PATH, which looks in the DLL's own
// folder first. The module handle (an HMODULE), or null when the DLL cannot be loaded.
void* LoadLibraryWithSystemDependencies(const std::wstring& path);

// Loads the system folder's `file_name` ("winhttp.dll") as above, first loading each
// of `loaded_later` the same way: the system DLLs that `file_name` itself loads by
// bare name only when a function of it needs them (delay loads), which some loaders
// (Wine's) look for along the usual search whatever flags loaded `file_name`; one
// already loaded satisfies such a load. The `loaded_later` DLLs stay loaded until the
// process ends; `file_name` is the caller's to free, or not. Null when `file_name`
// cannot be loaded; a missing `loaded_later` DLL is passed over.
void* LoadSystemLibrary(const wchar_t* file_name,
                        std::initializer_list<const wchar_t*> loaded_later = {});

// A function that GetProcAddress gave (a generic function pointer) as its real
// signature `Function`; going through void* keeps the compiler from warning about the
// cast.
template <typename Function, typename Procedure>
Function AsFunction(Procedure procedure) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(procedure));
}

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_SYSTEM_LIBRARY_H_
