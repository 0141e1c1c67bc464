// Where the call trace can be written: a file opened for appending, standard error and,
// on Windows, the debugger. For the trace of rpc/; nothing here is used unless a trace
// was asked for (TARVO_TRACE, read through platform/environment.h). One implementation
// per operating system (trace_output_posix.cc, trace_output_windows.cc); all of it is
// thread-safe.
#ifndef TARVO_PLATFORM_TRACE_OUTPUT_H_
#define TARVO_PLATFORM_TRACE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::platform {

// An open place to write trace lines to.
using TraceOutput = std::intptr_t;
inline constexpr TraceOutput kNoTraceOutput = -1;

// Opens `path` (UTF-8) for appending, creating it when missing; the handle is not
// inherited by programs the host starts. False when it cannot be opened.
bool OpenTraceFile(const std::string& path, TraceOutput* out);

// The process's standard error.
TraceOutput StandardErrorOutput();

// Writes `size` bytes at the end of `out` with one write, so that whole lines from
// several processes appending to one file do not interleave. Errors are ignored: the
// trace must never change how a call goes.
void WriteTraceOutput(TraceOutput out, const char* data, std::size_t size);

// Hands the zero-terminated `line` to a debugger (OutputDebugStringA). False where the
// system has no such thing (POSIX), and nothing is written.
bool WriteDebuggerLine(const char* line);

// A number for the calling thread, as the system's tools show it (the kernel's thread
// id on Linux, the thread id on Windows).
std::uint64_t CurrentThreadNumber();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_TRACE_OUTPUT_H_
