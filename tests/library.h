// The shipped library as the end-to-end tests use it: loaded the way a host program
// loads it (api/host_loader.h), from the path of the build beside the tests.
#ifndef TARVO_TESTS_LIBRARY_H_
#define TARVO_TESTS_LIBRARY_H_

#include "api/host_loader.h"

namespace tarvo::testing {

using Library = LoadedLibrary;

// Loads the library built beside the tests (its path is compiled in) once per process
// and returns its exports; aborts the test program when it cannot be loaded.
const Library& TheLibrary();

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_LIBRARY_H_
