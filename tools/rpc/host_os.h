// What tarvo-rpc needs from the operating system besides loading the library
// (api/host_loader.h): where the library is by default, moving the library's
// diagnostic lines off standard output, and showing a store path in the OS's
// notation. The tool never links the library, so it exercises the shipped
// artefact and can be pointed at any build of it.
//
// One implementation per OS (host_os_posix.cc, host_os_windows.cc). Call from
// the main thread; the library stays loaded until the process ends.
#ifndef TARVO_TOOLS_RPC_HOST_OS_H_
#define TARVO_TOOLS_RPC_HOST_OS_H_

#include <cstdio>
#include <string>

#include "api/host_loader.h"

namespace tarvo::tools {

// Where the library is looked for when no path is given: beside the program,
// and on Linux, when it is not there, in the installed layout's library folder
// (../lib).
std::string DefaultLibraryPath();

// The library writes diagnostic lines ("addr ... not good...") to standard
// output. So that the tool's standard output carries only its answers, this
// sends file descriptor 1 to standard error and returns a stream on the
// original standard output for the tool's own results. Call once, before
// loading the library. When that fails, returns stdout unchanged.
std::FILE* SeparateLibraryOutput();

// The tool (main.cc), with its arguments in UTF-8. The program's entry point calls
// it: main on POSIX (entry_posix.cc), wmain on Windows (entry_windows.cc), which
// converts the wide arguments, so that no argument depends on the ANSI code page.
int RunTool(int argc, char** argv);

// A path in the identity code's Windows notation as this OS shows it, in UTF-8:
// on Linux the backslashes become slashes.
std::string DisplayPath(const std::wstring& path);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_HOST_OS_H_
