#include "tests/library.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvo::testing {

const Library& TheLibrary() {
  static const Library library = [] {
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
