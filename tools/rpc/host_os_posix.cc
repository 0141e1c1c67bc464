/*
 * Finds the library relative to the running executable rather than the working directory, and
 * splits standard output by duplicating descriptors, which redirects writes made by any code in
 * the process.
 */
#include <unistd.h>

#include <climits>

#include "tools/rpc/host_os.h"
#include "tools/rpc/utf8.h"

namespace tarvo::tools {
namespace {

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  const std::size_t slash = p.rfind('/');
  // A program directly in the root keeps its slash: "/tool" gives "/", while "/opt/tool" gives
  // "/opt".
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string DefaultLibraryPath() {
  const std::string dir = ProgramDirectory();
  const std::string beside = dir + "/" TARVO_LIBRARY_FILE;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  const std::string installed =
      dir + "/" TARVO_INSTALLED_LIBDIR "/" TARVO_LIBRARY_FILE;
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

std::FILE* SeparateLibraryOutput() {
  // Text still buffered would otherwise come out on standard error once descriptor 1 has moved.
  std::fflush(stdout);
  const int results = dup(STDOUT_FILENO);
  if (results < 0) return stdout;
  std::FILE* stream = fdopen(results, "w");
  if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (stream != nullptr) std::fclose(stream);
    return stdout;
  }
  return stream;
}

std::string DisplayPath(const std::wstring& path) {
  std::string out = WideToUtf8(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace tarvo::tools
