// Winsock's start at load and its clean-up at unload, ordered by priority rather than
// by where the linker happens to put this object: every other object of the library
// that is made at load (the HTTP vocabulary, the protobuf runtime's defaults, the
// identifier's mutex) is made after Winsock has started, and destroyed before it is
// cleaned up.
//
// GCC runs static constructors in increasing init_priority order, those without one
// last, and destroys them in the reverse order. 101 and above are open to programs,
// and the protobuf runtime takes 101 itself; 100 comes first of all of them (after
// only the C++ run-time's own, below it). GCC warns that priorities up to 100 belong to
// the implementation, with no option to silence that warning alone, so this file is
// built without warnings (see api/CMakeLists.txt).
#include "net/socket.h"

namespace {

// StartWinsock registers the clean-up with atexit while this object is made: before
// any later object registers its destructor, so it runs after all of them.
struct WinsockStart {
  WinsockStart() { tarvo::StartWinsock(); }
};

WinsockStart winsock_start __attribute__((init_priority(100)));

}  // namespace
