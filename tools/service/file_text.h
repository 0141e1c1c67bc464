// Reading a whole small file the service is given on its command line (a key file, the
// catalog), with the system's reason when it cannot be read.
#ifndef TARVO_TOOLS_SERVICE_FILE_TEXT_H_
#define TARVO_TOOLS_SERVICE_FILE_TEXT_H_

#include <cstddef>
#include <string>

namespace tarvo::tools {

// What the service reads of each kind of file, at most: a key is under 100 bytes,
// and the largest catalog conceivable far under 64 MiB.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr std::size_t kMaxCatalogFileBytes = 64u * 1024 * 1024;

// The bytes of the file at `path` into *text. False with the system's reason in
// *reason ("No such file or directory", "Permission denied", "Is a directory") when
// it cannot be opened or read, or with what is wrong when it is not a regular file
// (a FIFO, a device, a socket: refused at once, without waiting for a writer) or
// holds more than `max_bytes` (refused without reading past them); *text is then
// left as it was.
bool ReadFileText(const std::string& path, std::string* text, std::string* reason,
                  std::size_t max_bytes);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_FILE_TEXT_H_
