/*
 * Builds the library's path from the executable's own folder, and keeps a duplicate of standard
 * output for the tool's results while descriptor 1 is pointed at standard error.
 */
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
  // A path that does not fit is cut and reported as MAX_PATH characters, so that length counts as
  // failure and the current folder is used.
  if (n == 0 || n >= MAX_PATH) return ".";
  std::string p(path, n);
  const std::size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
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
  // The duplicate must exist before this call replaces descriptor 1, or the original output would
  // be lost.
  if (stream == nullptr || _dup2(_fileno(stderr), _fileno(stdout)) < 0) {
    if (stream != nullptr) std::fclose(stream);
    return stdout;
  }
  return stream;
}

std::string DisplayPath(const std::wstring& path) { return WideToUtf8(path); }

}  // namespace tarvo::tools
