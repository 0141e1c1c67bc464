#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/trace_output.h"

namespace tarvo::platform {

bool OpenTraceFile(const std::string& path, TraceOutput* out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return false;
  *out = fd;
  return true;
}

TraceOutput StandardErrorOutput() { return STDERR_FILENO; }

void WriteTraceOutput(TraceOutput out, const char* data, std::size_t size) {
  const int fd = static_cast<int>(out);
  while (size > 0) {
    // A short write goes round again for the rest; a failure other than an interruption drops it
    // without telling the caller.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool WriteDebuggerLine(const char*) { return false; }

std::uint64_t CurrentThreadNumber() {
  // Asked of the kernel once per thread: it never changes for the thread's life.
  thread_local const auto id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace tarvo::platform
