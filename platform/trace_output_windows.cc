#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "platform/trace_output.h"
#include "platform/windows_text.h"

namespace tarvo::platform {

bool OpenTraceFile(const std::string& path, TraceOutput* out) {
  // A path that is not UTF-8 opens nothing, rather than a file named with U+FFFD.
  const std::wstring wide = Wide(path, BadUtf8::kRefuse);
  if (wide.empty()) return false;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file.
  // Not inheritable (no SECURITY_ATTRIBUTES): a program the host starts does not get it.
  const HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  *out = reinterpret_cast<TraceOutput>(file);
  return true;
}

TraceOutput StandardErrorOutput() {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h == nullptr || h == INVALID_HANDLE_VALUE ? kNoTraceOutput
                                                   : reinterpret_cast<TraceOutput>(h);
}

void WriteTraceOutput(TraceOutput out, const char* data, std::size_t size) {
  if (out == kNoTraceOutput) return;
  const HANDLE h = reinterpret_cast<HANDLE>(out);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces.
    const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

bool WriteDebuggerLine(const char* line) {
  OutputDebugStringA(line);
  return true;
}

std::uint64_t CurrentThreadNumber() { return GetCurrentThreadId(); }

}  // namespace tarvo::platform
