// The library's diagnostics as tarvo-rpc shows them: the call trace on standard error
// (-v) and the reason for a failed call. Both exports are optional, so a library from
// before them works as it did, with neither.
//
// Call from the thread that makes the library's calls: the reason is kept per thread.
#ifndef TARVO_TOOLS_RPC_DIAGNOSTICS_H_
#define TARVO_TOOLS_RPC_DIAGNOSTICS_H_

#include <cstdio>
#include <string>

#include "api/host_loader.h"

namespace tarvo::tools {

// The prefix of each trace line the tool prints, before the library's own line.
inline constexpr char kTraceLinePrefix[] = "tarvo-rpc: trace: ";

// Has the library send each trace line of the calls from now on to `err`, one whole
// line each, as kTraceLinePrefix and the line (control bytes written \xNN). `err` must
// stay open while calls run. False, with nothing changed, when the library lacks the
// trace export or refuses the callback.
bool PrintTraceTo(const LoadedLibrary& library, std::FILE* err);

// The library's one-line reason for this thread's last failed call, fit to print (a
// control byte in it is written \xNN). Empty when the library lacks the export, has no
// text, or does not follow its buffer protocol.
std::string LastErrorText(const LoadedLibrary& library);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_DIAGNOSTICS_H_
