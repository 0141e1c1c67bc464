// The process's environment variables as UTF-8 texts, read the same way for every
// setting the library takes from the environment (http_proxy, no_proxy, TARVO_OPTIONS,
// TARVO_TRACE). One implementation per operating system (environment_posix.cc,
// environment_windows.cc); thread-safe.
#ifndef TARVO_PLATFORM_ENVIRONMENT_H_
#define TARVO_PLATFORM_ENVIRONMENT_H_

#include <string>

namespace tarvo::platform {

// The value of the environment variable `name` (ASCII): true with *value holding it,
// possibly empty; false, *value untouched, when it is not set. Windows reads the
// wide environment and converts it to UTF-8 (an unpaired surrogate becomes U+FFFD),
// so that a text means the same whatever the ANSI code page; POSIX gives the bytes as
// they are (UTF-8 in a UTF-8 locale), and nothing when the process runs set-user-ID
// or set-group-ID, since the environment comes from whoever started it.
bool EnvironmentValue(const char* name, std::string* value);

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_ENVIRONMENT_H_
