// What tarvo-rpc needs from the operating system besides loading the library
// (api/host_loader.h): where the library is by default, moving the library's
// diagnostic lines off standard output, stopping a call on Ctrl-C, and showing a
// store path in the OS's notation. The tool never links the library, so it
// exercises the shipped artefact and can be pointed at any build of it.
//
// One implementation per OS (host_os_posix.cc, host_os_windows.cc). Call from
// the main thread; the library stays loaded until the process ends.
#ifndef TARVO_TOOLS_RPC_HOST_OS_H_
#define TARVO_TOOLS_RPC_HOST_OS_H_

#include <cstdint>
#include <cstdio>
#include <memory>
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

// Ctrl-C while the tool's calls run. While a watch lives, the first Ctrl-C (SIGINT on
// POSIX, CTRL_C_EVENT on Windows) no longer ends the process: its handler only wakes
// the watch's own thread (a handler may do little more, and RpcCancel takes a lock),
// which calls `cancel` (RpcCancel) for `client_id`, and again every 100 ms until the
// watch ends, since a cancel reaches only the calls already in flight. The call then
// returns TARVORPC_E_CANCELLED. A second Ctrl-C ends the process at once, as without
// the watch. With a null `cancel` (a library from before RpcCancel), or when no thread
// can be started, nothing is watched and Ctrl-C ends the process as it always did.
// One watch at a time; the end of a watch gives Ctrl-C its default action back.
class InterruptWatch {
 public:
  InterruptWatch(CancelFn cancel, std::uint32_t client_id);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Whether a Ctrl-C came while the watch lived (set before the first cancel).
  bool interrupted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The tool (main.cc), with its arguments in UTF-8. The program's entry point calls
// it: main on POSIX (entry_posix.cc), wmain on Windows (entry_windows.cc), which
// converts the wide arguments, so that no argument depends on the ANSI code page.
int RunTool(int argc, char** argv);

// A path in the identity code's Windows notation as this OS shows it, in UTF-8:
// on Linux the backslashes become slashes.
std::string DisplayPath(const std::wstring& path);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_HOST_OS_H_
