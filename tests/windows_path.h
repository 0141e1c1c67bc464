// A path the build compiled into a Windows test (a Linux path, "/...") as the test
// opens it under Wine, which shows the Linux root as drive Z:. Windows tests only.
#ifndef TARVO_TESTS_WINDOWS_PATH_H_
#define TARVO_TESTS_WINDOWS_PATH_H_

#include <string>

namespace tarvo::testing {

inline std::wstring WindowsPath(const std::string& path) {
  std::wstring out = !path.empty() && path[0] == '/' ? L"Z:" : L"";
  for (const char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return out;
}

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_WINDOWS_PATH_H_
