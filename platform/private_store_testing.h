// Test-only: keeps a test process, and whatever it runs (the shipped library, which
// the end-to-end tests load as a host would, or the engine linked in), away from the
// machine's real identity store. The library takes its folders from the system (it has
// no setting of its own for them), so the process itself is given folders of its own:
// on POSIX the user's data folder ($XDG_DATA_HOME) becomes a fresh temporary
// directory, removed at exit, and when the process may write the common folder
// (/var/lib, as root) it gets a private view of the mounts with an empty /var/lib.
// Windows has no such knob: the Wine prefix the test scripts make is the tests' own.
//
// Linking the object library tarvo_private_store_testing is all it takes: it acts
// before main, while the process has a single thread (a private mount view can only
// be taken then), and the processes it starts inherit it.
#ifndef TARVO_PLATFORM_PRIVATE_STORE_TESTING_H_
#define TARVO_PLATFORM_PRIVATE_STORE_TESTING_H_

namespace tarvo::platform {

// True when the store folders are the process's own (or, on Windows, the prefix's);
// false when they could not be made so (a line on stderr said why).
bool PrivateStoreFoldersInUse();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_PRIVATE_STORE_TESTING_H_
