// End-to-end, POSIX only: kept connections across a fork and an unload of the shipped
// library. A forked child must never send on its parent's connection (their bytes
// would interleave on one stream); unloading must close what the library keeps.
// Each test loads the library itself, so that the last unload really unmaps it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/host_loader.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

// The library, loaded by this test alone, with the exports it uses.
struct Loaded {
  void* handle = dlopen(TARVORPC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  CreateRpcFn create_rpc =
      handle != nullptr ? reinterpret_cast<CreateRpcFn>(dlsym(handle, "CreateRpc")) : nullptr;
  SetOptionFn set_option =
      handle != nullptr ? reinterpret_cast<SetOptionFn>(dlsym(handle, "RpcSetOption")) : nullptr;
  ~Loaded() { Unload(); }
  void Unload() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
  bool ok() const { return create_rpc != nullptr && set_option != nullptr; }
  std::int32_t Call(const char* ip) const {
    return create_rpc(1, ip, 77, 5, "x", 1, nullptr, 10000, nullptr);
  }
};

TEST(ReusePosixTest, AForkedChildStartsWithoutItsParentsConnections) {
  StartSockets();
  Peer peer(TestIp(1));
  ASSERT_TRUE(peer.ok());
  Loaded lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  ASSERT_EQ(lib.Call(TestIp(1)), 0);  // its connection is kept
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(lib.Call(TestIp(1)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's call had a connection of its own; the parent's next call takes the
  // kept one, which the child's exit left open.
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(lib.Call(TestIp(1)), 0);
  EXPECT_EQ(peer.Connections(), 2);
  int on_first = 0;
  for (const SeenRequest& r : peer.Requests()) on_first += r.connection == 0 ? 1 : 0;
  EXPECT_EQ(on_first, 4);
}

TEST(ReusePosixTest, UnloadingTheLibraryClosesItsKeptConnections) {
  StartSockets();
  Peer peer(TestIp(2));
  ASSERT_TRUE(peer.ok());
  const int before = OpenDescriptorCount();
  Loaded lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  ASSERT_EQ(lib.Call(TestIp(2)), 0);
  lib.Unload();
  // The peer's side of the connection closes once it reads the end of the stream,
  // which comes only when the library has closed its own.
  int open = OpenDescriptorCount();
  for (int i = 0; i < 500 && open != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = OpenDescriptorCount();
  }
  EXPECT_EQ(open, before);
}

}  // namespace
}  // namespace tarvo::testing
