// The call trace and the last-error text: what the library says about a call, for the
// people who support the host programs that use it.
//
// A trace line tells one step of one call, in one form:
//   tarvorpc <ms since the call began, three decimals> call=<serial> thread=<id> <event>[
//   <key>=<value>]...
// Values with blanks, quotes or outside text are quoted, and any byte of them that is
// a control or not ASCII (and the quote and backslash themselves) is written \xNN, so
// that a line is always one printable line. Lines go to the host's callback and to
// where TARVO_TRACE says, both optional; with neither, a call costs one check of a flag
// at its start and builds nothing.
//
// The last-error text is the calling thread's reason for its last failed call, kept
// per thread; a call that succeeds empties it.
//
// Everything here is thread-safe.
#ifndef TARVO_RPC_TRACE_H_
#define TARVO_RPC_TRACE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "include/tarvorpc.h"

namespace tarvo {

// The trace of one call; `on` decides whether any line of it is built. Lines for a
// stream (TARVO_TRACE's file or standard error) wait in `pending` until FlushTrace,
// so that a call costs a write or two, not one per line.
struct CallTrace {
  bool on = false;
  std::uint32_t serial = 0;
  std::chrono::steady_clock::time_point start;
  std::string pending;
  std::string scratch;  // the line being made, when it does not go to `pending`
  std::string ids;      // " call=N thread=T ", the same in every line of the call
};

// How long a call may wait with lines still pending before it writes them: a call
// that hangs shows how far it got, a fast one writes all its lines at its end.
inline constexpr std::int32_t kTraceFlushAfterMs = 5;

// Starts the trace of a call: on when a callback is set or TARVO_TRACE names a place
// (read on the first call of the process), with the next call serial and the time now.

void BeginTrace(CallTrace* trace);

// One line of a call's trace (which must be on), made in place: the prefix and the
// event at construction, then its facts, each " key=value"; at its end the line goes to
// the host's callback and is kept for the stream.
//   TraceLine(call->trace, "connect").Text("address", endpoint).Number("ms", ms);
class TraceLine {
 public:
  TraceLine(CallTrace& trace, const char* event);
  ~TraceLine();
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;

  // " key=value" with a value of our own (a word, an address): written as it is.
  TraceLine& Text(const char* key, const char* value);
  TraceLine& Text(const char* key, const std::string& value);
  // " word", a fact of our own without a value.
  TraceLine& Word(const char* word);
  // " key=N".
  TraceLine& Number(const char* key, std::uint64_t value);
  // " key=\"...\"" with outside text, escaped as Quoted does.
  TraceLine& Outside(const char* key, const std::string& value);
  TraceLine& Outside(const char* key, const char* value);

 private:
  CallTrace& trace_;
  std::string& out_;
  std::size_t start_;
};

// The line `event_and_facts` as it is (for lines with nothing from outside).
void Trace(CallTrace& trace, const char* event_and_facts);

// Writes the lines kept for the stream, whole and with one write. Never throws.
void FlushTrace(CallTrace& trace);

// What a TARVO_TRACE value asks for. Words are taken in any case: "stderr", "1", "on",
// "yes", "true" mean standard error; "0", "off", "no", "false" and an empty value mean
// no trace; "debug" means the debugger (Windows). Anything else is a file path when it
// holds a slash, a backslash, a colon or a dot ("/var/log/host.trace", "C:\\t.log",
// "trace.log"); a bare word that is none of these ("ture", "stdout") is refused rather
// than taken as a file of that name in the host's current folder.
enum class TraceSettingKind { kOff, kStandardError, kDebugger, kFile, kRefused };
TraceSettingKind ClassifyTraceSetting(const std::string& value);

// Sets the host's callback (null: none) and its user data for the lines from now on.
void SetTraceCallback(TraceCallback callback, void* user_data);

// `text` as a quoted trace value: between double quotes, with control bytes, bytes
// above 0x7E, the quote and the backslash written as \xNN.
std::string Quoted(const std::string& text);
void AppendQuoted(std::string* out, const char* data, std::size_t size);

// The name of a result code as the header has it ("TARVORPC_E_CONNECT"), or
// "unknown" for a number it does not define.
const char* ResultCodeName(std::int32_t code);

// The calling thread's last-error text. Set keeps at most kLastErrorTextBytes - 1
// bytes; a longer text is cut and ends in "...".
inline constexpr std::size_t kLastErrorTextBytes = 512;
void SetLastErrorText(const std::string& text);
void ClearLastErrorText();
std::string LastErrorText();

}  // namespace tarvo

#endif  // TARVO_RPC_TRACE_H_
