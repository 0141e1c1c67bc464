#include "tools/rpc/diagnostics.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/tarvorpc.h"
#include "tools/rpc/terminal_text.h"

namespace tarvo::tools {
namespace {

// Room for the library's text at the first try; a longer one is asked for again with
// the length the library reports.
constexpr std::uint32_t kFirstTextBytes = 512;

// How often the text is asked for in all: it does not change while this thread makes
// no call, so a library that answers 1001 to the length it asked for is broken.
constexpr int kTextAttempts = 3;

// The library's lines are printable by its own rules; this keeps a line that is not
// (from a library that escapes less) from moving the terminal's cursor or splitting.
std::string Printable(const char* data, std::size_t len) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (!HasControlBytes(bytes, len)) return std::string(data, len);
  return EscapeBytes(bytes, len);
}

// Runs inside the library's call: nothing may unwind into it.
void TARVORPC_CALLBACK OnTraceLine(const char* line, void* user_data) {
  try {
    if (line == nullptr) return;
    auto* watch = static_cast<TraceWatch*>(user_data);
    const std::string printable = Printable(line, std::strlen(line));
    NoteRouteLine(printable, watch);
    if (watch->print == nullptr) return;
    const std::string text = kTraceLinePrefix + printable + "\n";
    // One write per line, so that a line is never split by another writer.
    std::fwrite(text.data(), 1, text.size(), watch->print);
  } catch (...) {
  }
}

// The value of " key=" in `facts` up to the next blank; empty when absent.
std::string FactValue(const std::string& facts, const char* key) {
  const std::string needle = std::string(" ") + key + "=";
  const std::size_t at = (" " + facts).find(needle);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + needle.size() - 1;
  const std::size_t end = facts.find(' ', start);
  return facts.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void NoteRouteLine(const std::string& line, TraceWatch* watch) {
  // The event follows the thread's id: "tarvorpc MS call=N thread=T route ...".
  const std::size_t thread = line.find(" thread=");
  if (thread == std::string::npos) return;
  const std::size_t event = line.find(' ', thread + 1);
  if (event == std::string::npos) return;
  if (line.compare(event, 7, " start ") == 0) {
    watch->reply_signed = false;
    return;
  }
  if (line.compare(event, 7, " reply ") == 0) {
    const std::string facts = line.substr(event + 7);
    const std::string status = FactValue(facts, "status");
    watch->reply_status = static_cast<std::uint32_t>(std::strtoul(status.c_str(), nullptr, 10));
    watch->reply_signed = FactValue(facts, "signature") == "verified";
    return;
  }
  if (line.compare(event, 7, " route ") != 0) return;
  const std::string facts = line.substr(event + 7);
  const std::string source = FactValue(facts, "source");
  if (facts.compare(0, 6, "direct") == 0) {
    watch->route = "direct";
  } else if (facts.compare(0, 6, "proxy=") == 0) {
    watch->route = "proxy " + FactValue(facts, "proxy");
  } else {
    return;
  }
  watch->route_source = source;
}

bool WatchTrace(const LoadedLibrary& library, TraceWatch* watch) {
  if (library.set_trace_callback == nullptr) return false;
  return library.set_trace_callback(&OnTraceLine, watch) == TARVORPC_OK;
}

std::string LastErrorText(const LoadedLibrary& library) {
  if (library.get_last_error_text == nullptr) return std::string();
  std::vector<char> buffer(kFirstTextBytes);
  for (int attempt = 0; attempt < kTextAttempts; ++attempt) {
    auto size = static_cast<std::uint32_t>(buffer.size());
    const std::int32_t result = library.get_last_error_text(buffer.data(), &size);
    if (result == TARVORPC_OK) {
      // A size past the buffer would read beyond it; such an answer is not trusted.
      if (size > buffer.size()) return std::string();
      return Printable(buffer.data(), size);
    }
    if (result != TARVORPC_E_BUFFER_TOO_SMALL || size <= buffer.size()) return std::string();
    buffer.resize(size);
  }
  return std::string();
}

}  // namespace tarvo::tools
