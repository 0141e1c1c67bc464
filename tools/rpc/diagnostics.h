// The library's diagnostics as tarvo-rpc shows them: the call trace on standard error
// (-v) and the reason for a failed call. Both exports are optional, so a library from
// before them works as it did, with neither.
//
// Call from the thread that makes the library's calls: the reason is kept per thread.
#ifndef TARVO_TOOLS_RPC_DIAGNOSTICS_H_
#define TARVO_TOOLS_RPC_DIAGNOSTICS_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "api/host_loader.h"

namespace tarvo::tools {

// The prefix of each trace line the tool prints, before the library's own line.
inline constexpr char kTraceLinePrefix[] = "tarvo-rpc: trace: ";

// What the trace of the calls says, as the tool reads it while they run: where they
// went, and, with `print` set, each line printed there, whole, as kTraceLinePrefix and
// the line (control bytes written \xNN).
struct TraceWatch {
  std::FILE* print = nullptr;
  // The last route a call took: "direct" or "proxy HOST:PORT", and what chose it
  // ("http_proxy", "setting", ...); empty until a call traced one.
  std::string route;
  std::string route_source;
  // The status of the last reply to a request (not a hello) a call traced; 0 before.
  std::uint32_t reply_status = 0;
  // Whether the last call's reply to its request was signed and verified (only a
  // library built with a reply verify key says so); false from each call's start.
  bool reply_signed = false;
};

// Has the library send each trace line of the calls from now on to `watch`, which must
// outlive them. False, with nothing changed, when the library lacks the trace export or
// refuses the callback.
bool WatchTrace(const LoadedLibrary& library, TraceWatch* watch);

// Reads a trace line into `watch` when it is a call's route ("... route proxy=H:P
// source=S ..." or "... route direct source=S"), a reply ("... reply ... status=N
// ... signature=verified") or a call's start; other lines leave it as it is.
void NoteRouteLine(const std::string& line, TraceWatch* watch);

// The library's one-line reason for this thread's last failed call, fit to print (a
// control byte in it is written \xNN). Empty when the library lacks the export, has no
// text, or does not follow its buffer protocol.
std::string LastErrorText(const LoadedLibrary& library);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_DIAGNOSTICS_H_
