// Reading a whole small file the service is given on its command line (a key file, the
// catalog), with the system's reason when it cannot be read.
#ifndef TARVO_TOOLS_SERVICE_FILE_TEXT_H_
#define TARVO_TOOLS_SERVICE_FILE_TEXT_H_

#include <string>

namespace tarvo::tools {

// The bytes of the file at `path` into *text. False with the system's reason in
// *reason ("No such file or directory", "Permission denied", "Is a directory") when
// it cannot be opened or read; *text is then left as it was.
bool ReadFileText(const std::string& path, std::string* text, std::string* reason);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_FILE_TEXT_H_
