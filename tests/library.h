// Loads the shipped library the way a host program does (dlopen, or LoadLibrary with
// the exports looked up by ordinal), for end-to-end tests of the real artefact.
#ifndef TARVO_TESTS_LIBRARY_H_
#define TARVO_TESTS_LIBRARY_H_

#include "include/tarvorpc.h"

namespace tarvo::testing {

using CreateRpcFn = decltype(&CreateRpc);
using DownloadAddrFn = decltype(&RpcRequestDownloadAddr);
using DownloadAddrV2Fn = decltype(&RpcRequestDownloadAddrV2);

struct Library {
  CreateRpcFn create_rpc = nullptr;
  DownloadAddrFn download_addr = nullptr;
  DownloadAddrV2Fn download_addr_v2 = nullptr;
};

// Loads the library built beside the tests (its path is compiled in) once per process
// and returns its exports; aborts the test program when it cannot be loaded.
const Library& TheLibrary();

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_LIBRARY_H_
