// What rpc/'s Windows files that use system libraries share: loading a system DLL by
// its full path, its functions, and UTF-8 to UTF-16 and back for the calls that take or
// give wide texts (WinHTTP, SSPI). Windows only; no header of ours outside rpc/'s
// Windows files includes it.
#ifndef TARVO_PROXY_WINDOWS_HELPERS_H_
#define TARVO_PROXY_WINDOWS_HELPERS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>

#include "platform/system_library.h"

namespace tarvo {

// Loads `file_name` ("winhttp.dll") from the system folder by its full path, with its
// own dependencies and `loaded_later` from there too (platform/system_library.h);
// never unloaded. Null when it cannot be loaded.
inline HMODULE LoadSystemLibrary(const wchar_t* file_name,
                                 std::initializer_list<const wchar_t*> loaded_later = {}) {
  return static_cast<HMODULE>(platform::LoadSystemLibrary(file_name, loaded_later));
}

// GetProcAddress gives a generic function pointer; going through void* keeps the
// compiler from warning about the cast to the real signature.
template <typename Function>
Function AsFunction(FARPROC procedure) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(procedure));
}

// Bytes that are not UTF-8 become U+FFFD.
inline std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

// A zero-terminated wide text (null: empty).
inline std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

}  // namespace tarvo

#endif  // TARVO_PROXY_WINDOWS_HELPERS_H_
