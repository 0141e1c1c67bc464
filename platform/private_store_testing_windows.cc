#include "platform/private_store_testing.h"

namespace tarvo::platform {

// The folders come from the shell; the Wine prefix the test scripts make is the
// tests' own.
bool PrivateStoreFoldersInUse() { return true; }

}  // namespace tarvo::platform
