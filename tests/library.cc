/*
 * Loads the library on the first call and keeps its exports in a function-local static, which C++
 * initializes once even with several threads. The folder check precedes the load, so a failed
 * check aborts before any library code runs.
 */
#include "tests/library.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/private_store_testing.h"

namespace tarvo::testing {

const Library& TheLibrary() {
  static const Library library = [] {
    if (!platform::PrivateStoreFoldersInUse()) {
      std::fprintf(stderr, "no folders of its own for the identity store\n");
      std::abort();
    }
    Library l;
    std::string error;
    if (!LoadTarvoLibrary(TARVORPC_LIBRARY_PATH, &l, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return l;
  }();
  return library;
}

}  // namespace tarvo::testing
