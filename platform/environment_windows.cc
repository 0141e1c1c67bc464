#include "platform/environment.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tarvo::platform {

bool EnvironmentValue(const char* name, std::string* value) {
  try {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    std::wstring buffer(128, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
      SetLastError(ERROR_SUCCESS);
      const DWORD length =
          GetEnvironmentVariableW(wide_name.c_str(), &buffer[0], static_cast<DWORD>(buffer.size()));
      if (length == 0) {
        // Zero is both "not set" and "set to the empty text"; only the error tells.
        if (GetLastError() != ERROR_SUCCESS) return false;
        value->clear();
        return true;
      }
      if (length < buffer.size()) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(length),
                                             nullptr, 0, nullptr, nullptr);
        if (size <= 0) return false;
        std::string text(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(length), &text[0], size,
                            nullptr, nullptr);
        *value = std::move(text);
        return true;
      }
      // Too small: `length` is the size needed, its NUL included. The value may grow
      // between the calls, hence the attempts.
      buffer.assign(length, L'\0');
    }
  } catch (...) {
  }
  return false;
}

}  // namespace tarvo::platform
