#include "rpc/trace.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "platform/environment.h"
#include "platform/trace_output.h"

namespace tarvo {
namespace {

// Where TARVO_TRACE sends the lines; read once, on the first call of the process.
struct EnvironmentOutput {
  // The output below has a meaning only with kStream; a destination that could not be opened
  // leaves kNone, which counts as no tracing.
  enum class Kind { kNone, kStream, kDebugger } kind = Kind::kNone;
  platform::TraceOutput output = platform::kNoTraceOutput;
};

bool EqualsIgnoringCase(const std::string& text, const char* word) {
  const std::size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool IsAnyOf(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (EqualsIgnoringCase(text, word)) return true;
  }
  return false;
}

// Said once per process, on standard error: the host's owner set the variable and
// expects a trace somewhere.
void NoteRefusedSetting(const std::string& setting) {
  const platform::TraceOutput err = platform::StandardErrorOutput();
  if (err == platform::kNoTraceOutput) return;
  std::string note = "tarvorpc: TARVO_TRACE=";
  AppendQuoted(&note, setting.data(), setting.size());
  note +=
      " is not a trace setting, so nothing is traced: give stderr (or 1, on, yes, true), "
      "off, or the path of a file (with a slash or a dot)\n";
  platform::WriteTraceOutput(err, note.data(), note.size());
}

EnvironmentOutput ReadEnvironmentOutput() {
  EnvironmentOutput out;
  // Left empty when unset. A POSIX program running set-user-ID or set-group-ID gets
  // nothing here: the variable comes from whoever started it, who must not make it
  // append to a file of their choice.
  std::string setting;
  platform::EnvironmentValue("TARVO_TRACE", &setting);
  switch (ClassifyTraceSetting(setting)) {
    case TraceSettingKind::kOff:
      break;
    case TraceSettingKind::kStandardError:
      out.output = platform::StandardErrorOutput();
      if (out.output != platform::kNoTraceOutput) out.kind = EnvironmentOutput::Kind::kStream;
      break;
    case TraceSettingKind::kDebugger:
      if (platform::WriteDebuggerLine("")) out.kind = EnvironmentOutput::Kind::kDebugger;
      break;
    case TraceSettingKind::kFile:
      if (platform::OpenTraceFile(setting, &out.output))
        out.kind = EnvironmentOutput::Kind::kStream;
      break;
    case TraceSettingKind::kRefused:
      NoteRefusedSetting(setting);
      break;
  }
  return out;
}

// Never destroyed: a call on another thread may still trace while the process exits.
const EnvironmentOutput& Environment() {
  static const EnvironmentOutput* const output = new EnvironmentOutput(ReadEnvironmentOutput());
  return *output;
}

// The pointer and its user_data are read and replaced together under the mutex, so a line never
// pairs one callback with another's data.
struct HostCallback {
  std::mutex mutex;
  TraceCallback callback = nullptr;
  void* user_data = nullptr;
};
HostCallback& Callback() {
  static HostCallback* const callback = new HostCallback;
  return *callback;
}
// Lets BeginTrace and TraceLine skip the lock when no callback is set. It is only a hint: the
// pointer may be null again by the time it is read under the mutex.
std::atomic<bool> callback_set{false};

std::mutex& OutputMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Relaxed order is enough, since a serial only has to differ from the others. Untraced calls take
// none.
std::atomic<std::uint32_t> next_serial{1};

// The lines of a call that succeeds at once come to about 1,100 bytes.
constexpr std::size_t kTypicalCallTraceBytes = 2048;

// Not zero-terminated: last_error_size alone says how many bytes count.
thread_local char last_error_text[kLastErrorTextBytes];
thread_local std::size_t last_error_size = 0;

// The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
// no test.
void AppendNumber(std::string* out, std::uint64_t value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<std::size_t>(r.ptr - digits));
}

}  // namespace

// When tracing is off, only trace->on is written. TraceLine does not test that flag itself, so its
// users must.
void BeginTrace(CallTrace* trace) {
  const bool on = callback_set.load(std::memory_order_acquire) ||
                  Environment().kind != EnvironmentOutput::Kind::kNone;
  trace->on = on;
  if (!on) return;
  trace->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  trace->start = std::chrono::steady_clock::now();
  // Built once per call with a space at both ends, such as " call=7 thread=1234 ", so each line
  // can append it between time and event as it is.
  trace->ids = " call=";
  AppendNumber(&trace->ids, trace->serial);
  trace->ids += " thread=";
  AppendNumber(&trace->ids, platform::CurrentThreadNumber());
  trace->ids += ' ';
  // Room for the lines of a usual call at once, rather than growth line by line.
  (Environment().kind == EnvironmentOutput::Kind::kStream ? trace->pending : trace->scratch)
      .reserve(kTypicalCallTraceBytes);
}

namespace {

bool StreamWanted() { return Environment().kind == EnvironmentOutput::Kind::kStream; }

}  // namespace

// start_ marks where this line begins in a buffer that may already hold earlier ones. Lines of one
// call must be finished one after another, because they share these buffers.
TraceLine::TraceLine(CallTrace& trace, const char* event)
    : trace_(trace), out_(StreamWanted() ? trace.pending : trace.scratch), start_(out_.size()) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - trace.start)
                      .count();
  // Made by hand: a printf-style call costs more than the rest of the line.
  out_ += "tarvorpc ";
  // Milliseconds with three decimals: 12034 microseconds give 12, then a remainder of 34 written
  // as ".034", so "12.034".
  AppendNumber(&out_, static_cast<std::uint64_t>(us / 1000));
  const auto fraction = static_cast<unsigned>(us % 1000);
  const char thousandths[4] = {'.', static_cast<char>('0' + fraction / 100),
                               static_cast<char>('0' + fraction / 10 % 10),
                               static_cast<char>('0' + fraction % 10)};
  out_.append(thousandths, 4);
  out_ += trace.ids;
  out_ += event;
}

// The value goes in unescaped, so it should hold no spaces or line breaks; Outside is for text
// that might.
TraceLine& TraceLine::Text(const char* key, const char* value) {
  out_ += ' ';
  out_ += key;
  out_ += '=';
  out_ += value;
  return *this;
}

// Passing c_str() means that text after an embedded zero byte is left out.
TraceLine& TraceLine::Text(const char* key, const std::string& value) {
  return Text(key, value.c_str());
}

TraceLine& TraceLine::Word(const char* word) {
  out_ += ' ';
  out_ += word;
  return *this;
}

TraceLine& TraceLine::Number(const char* key, std::uint64_t value) {
  out_ += ' ';
  out_ += key;
  out_ += '=';
  AppendNumber(&out_, value);
  return *this;
}

// Quoting keeps a line break or quote inside the value from ending the line or the field early.
TraceLine& TraceLine::Outside(const char* key, const std::string& value) {
  out_ += ' ';
  out_ += key;
  out_ += '=';
  AppendQuoted(&out_, value.data(), value.size());
  return *this;
}

TraceLine& TraceLine::Outside(const char* key, const char* value) {
  out_ += ' ';
  out_ += key;
  out_ += '=';
  AppendQuoted(&out_, value, std::strlen(value));
  return *this;
}

TraceLine::~TraceLine() {
  // Nothing may leave a destructor; a line that cannot be finished is dropped.
  try {
    const bool to_callback = callback_set.load(std::memory_order_acquire);
    const EnvironmentOutput& env = Environment();
    if (to_callback || env.kind == EnvironmentOutput::Kind::kDebugger) {
      // The host and the debugger take a zero-terminated line of its own.
      std::string& line = trace_.scratch;
      // With a stream, the pending buffer also holds earlier lines, so only the part from start_
      // is copied. Otherwise the line was built in scratch and is already there.
      if (&out_ != &line) line.assign(out_, start_, std::string::npos);
      if (to_callback) {
        TraceCallback callback;
        void* user_data;
        {
          HostCallback& host = Callback();
          std::lock_guard<std::mutex> lock(host.mutex);
          callback = host.callback;
          user_data = host.user_data;
        }
        // Called outside the lock, so the callback may itself call SetTraceCallback without a
        // deadlock.
        if (callback != nullptr) callback(line.c_str(), user_data);
      }
      if (env.kind == EnvironmentOutput::Kind::kDebugger) {
        // Added after the callback has run, which therefore sees the line without its line break.
        line += '\n';
        platform::WriteDebuggerLine(line.c_str());
      }
    }
    if (&out_ == &trace_.pending) {
      out_ += '\n';
    }
    trace_.scratch.clear();
  } catch (...) {
    // Cuts off the unfinished line and keeps the finished ones before it.
    if (&out_ == &trace_.pending) out_.resize(start_);
    trace_.scratch.clear();
  }
}

// The temporary is destroyed at the end of the statement, which delivers the line at once.
void Trace(CallTrace& trace, const char* event_and_facts) { TraceLine(trace, event_and_facts); }

// Pending text exists only when the environment chose a stream, so env.output is valid past the
// first test.
void FlushTrace(CallTrace& trace) {
  if (trace.pending.empty()) return;
  const EnvironmentOutput& env = Environment();
  {
    // One writer at a time: the lines of this process's calls never interleave,
    // whatever the system makes of appends at once.
    std::lock_guard<std::mutex> lock(OutputMutex());
    platform::WriteTraceOutput(env.output, trace.pending.data(), trace.pending.size());
  }
  trace.pending.clear();
}

TraceSettingKind ClassifyTraceSetting(const std::string& value) {
  if (value.empty() || IsAnyOf(value, {"0", "off", "no", "false"})) return TraceSettingKind::kOff;
  if (IsAnyOf(value, {"stderr", "1", "on", "yes", "true"})) return TraceSettingKind::kStandardError;
  if (EqualsIgnoringCase(value, "debug")) return TraceSettingKind::kDebugger;
  if (value.find_first_of("/\\:.") != std::string::npos) return TraceSettingKind::kFile;
  return TraceSettingKind::kRefused;
}

// A null callback turns delivery off. A line that has already copied the old pair may still call
// it after this returns.
void SetTraceCallback(TraceCallback callback, void* user_data) {
  HostCallback& host = Callback();
  std::lock_guard<std::mutex> lock(host.mutex);
  host.callback = callback;
  host.user_data = user_data;
  // Stored while the lock is held, so that flag and pointer agree when two threads set callbacks
  // at once.
  callback_set.store(callback != nullptr, std::memory_order_release);
}

// Works byte by byte: a quote followed by a line feed becomes \x22\x0A, and a UTF-8 letter of two
// bytes becomes two escapes.
void AppendQuoted(std::string* out, const char* data, std::size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '"';
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    // Unsigned, because a negative char would give a wrong index into kHex.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') {
      const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out->append(escaped, 4);
    } else {
      *out += c;
    }
  }
  *out += '"';
}

std::string Quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(&out, text.data(), text.size());
  return out;
}

const char* ResultCodeName(std::int32_t code) {
  switch (code) {
    case TARVORPC_OK:
      return "TARVORPC_OK";
    case TARVORPC_E_NO_ADDRESS:
      return "TARVORPC_E_NO_ADDRESS";
    case TARVORPC_E_NO_SOCKET:
      return "TARVORPC_E_NO_SOCKET";
    case TARVORPC_E_CONNECT:
      return "TARVORPC_E_CONNECT";
    case TARVORPC_E_CONNECT_TIMEOUT:
      return "TARVORPC_E_CONNECT_TIMEOUT";
    case TARVORPC_E_HELLO_SEND:
      return "TARVORPC_E_HELLO_SEND";
    case TARVORPC_E_HELLO_SEND_TIMEOUT:
      return "TARVORPC_E_HELLO_SEND_TIMEOUT";
    case TARVORPC_E_HELLO_REFUSED:
      return "TARVORPC_E_HELLO_REFUSED";
    case TARVORPC_E_HELLO_TIMEOUT:
      return "TARVORPC_E_HELLO_TIMEOUT";
    case TARVORPC_E_HELLO_CLOSED:
      return "TARVORPC_E_HELLO_CLOSED";
    case TARVORPC_E_HELLO_BAD_HTTP:
      return "TARVORPC_E_HELLO_BAD_HTTP";
    case TARVORPC_E_REQUEST_SEND:
      return "TARVORPC_E_REQUEST_SEND";
    case TARVORPC_E_REQUEST_SEND_TIMEOUT:
      return "TARVORPC_E_REQUEST_SEND_TIMEOUT";
    case TARVORPC_E_REQUEST_TOO_LARGE:
      return "TARVORPC_E_REQUEST_TOO_LARGE";
    case TARVORPC_E_REPLY_CLOSED:
      return "TARVORPC_E_REPLY_CLOSED";
    case TARVORPC_E_REPLY_TIMEOUT:
      return "TARVORPC_E_REPLY_TIMEOUT";
    case TARVORPC_E_REPLY_BAD_HTTP:
      return "TARVORPC_E_REPLY_BAD_HTTP";
    case TARVORPC_E_REPLY_TOO_LARGE:
      return "TARVORPC_E_REPLY_TOO_LARGE";
    case TARVORPC_E_PROXY_AUTH:
      return "TARVORPC_E_PROXY_AUTH";
    case TARVORPC_E_REPLY_UNSIGNED:
      return "TARVORPC_E_REPLY_UNSIGNED";
    case TARVORPC_E_CANCELLED:
      return "TARVORPC_E_CANCELLED";
    case TARVORPC_E_INVALID_ARGUMENT:
      return "TARVORPC_E_INVALID_ARGUMENT";
    case TARVORPC_E_BUFFER_TOO_SMALL:
      return "TARVORPC_E_BUFFER_TOO_SMALL";
    case TARVORPC_E_INTERNAL:
      return "TARVORPC_E_INTERNAL";
    default:
      return "unknown";
  }
}

// Text that does not fit is cut to end in three dots: with a limit of 10, a text of 12 bytes keeps
// its first 6 and the dots, 9 in all. Nothing is allocated here.
void SetLastErrorText(const std::string& text) {
  std::size_t n = text.size();
  if (n >= kLastErrorTextBytes) {
    n = kLastErrorTextBytes - 1;
    std::memcpy(last_error_text, text.data(), n - 3);
    std::memcpy(last_error_text + n - 3, "...", 3);
  } else {
    std::memcpy(last_error_text, text.data(), n);
  }
  last_error_size = n;
}

// The old bytes stay in the buffer, but with size zero LastErrorText returns an empty string.
void ClearLastErrorText() {
  if (last_error_size != 0) last_error_size = 0;
}

std::string LastErrorText() { return std::string(last_error_text, last_error_size); }

}  // namespace tarvo
