/*
 * Reads a regular file into memory under a byte limit. Type and size are taken from the open
 * descriptor, not from the path, so they belong to the very file that is read. Once the file is
 * open, each failure stores its reason before closing, since close() may change errno. The
 * caller's text is assigned only after the last read.
 */
#include "tools/service/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarvo::tools {

bool ReadFileText(const std::string& path, std::string* text, std::string* reason,
                  std::size_t max_bytes) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                  : "not a regular file (a FIFO, a device or a socket)";
    ::close(fd);
    return false;
  }
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    *reason = too_large;
    ::close(fd);
    return false;
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the call before it read anything, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      ::close(fd);
      return false;
    }
    // End of file; an empty file ends here at once and succeeds with an empty text.
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      *reason = too_large;
      ::close(fd);
      return false;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  *text = std::move(bytes);
  return true;
}

}  // namespace tarvo::tools
