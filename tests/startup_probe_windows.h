// A static object that looks at Winsock when it is made and when it is destroyed, for
// the start-up order test: one sits in an object linked before the library's start-up
// and one in an object linked after it, so that whatever order the linker runs them
// in, both must find Winsock working.
#ifndef TARVO_TESTS_STARTUP_PROBE_WINDOWS_H_
#define TARVO_TESTS_STARTUP_PROBE_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

namespace tarvo::testing {

// True when a socket can be made: Winsock is started and not yet cleaned up.
inline bool WinsockWorks() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

class StartupProbe {
 public:
  StartupProbe(const char* name, bool* worked_at_load) : name_(name) {
    *worked_at_load = WinsockWorks();
  }
  // Runs after the test's main has returned: a failure can only end the process.
  ~StartupProbe() {
    if (!WinsockWorks()) {
      std::fprintf(stderr, "%s: Winsock was cleaned up before this object was destroyed\n", name_);
      std::fflush(stderr);
      std::_Exit(3);
    }
  }

 private:
  const char* name_;
};

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_STARTUP_PROBE_WINDOWS_H_
