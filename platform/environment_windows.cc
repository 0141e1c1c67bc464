#include "platform/environment.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <utility>

#include "platform/windows_text.h"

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
        // The value ends at its NUL, which GetEnvironmentVariableW wrote at `length`.
        std::string text = Utf8(buffer.c_str());
        if (text.empty()) return false;  // a value that would not convert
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
