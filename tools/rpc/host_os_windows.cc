#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tools/rpc/host_os.h"
#include "tools/rpc/utf8.h"

namespace tarvo::tools {
namespace {

// In UTF-8, from the wide name, so that a folder outside the ANSI code page
// (Cyrillic or CJK on a Western Windows) is named right.
std::string ProgramDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      const std::size_t slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? "." : WideToUtf8(path.substr(0, slash));
    }
    path.resize(path.size() * 4);  // cut short: a longer buffer
  }
  return ".";
}

}  // namespace

std::string DefaultLibraryPath() {
  return ProgramDirectory() + "\\tarvorpc.dll";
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
