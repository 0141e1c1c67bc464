// End-to-end, POSIX only: kept connections across a fork and an unload of the shipped
// library. A forked child must never send on its parent's connection (their bytes
// would interleave on one stream); unloading must close what the library keeps.
// Each test loads the library itself; the unload happens in a child process of its own,
// which ends without the exit-time leak check: the library's process-wide tables are
// made never to be destroyed, and an unload leaves them unreachable.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/host_loader.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

// The library at `path`, loaded by this test alone, with the exports it uses.
struct Loaded {
  explicit Loaded(const char* path = TARVORPC_LIBRARY_PATH) : path_(path) {}
  const char* path_;
  void* handle = dlopen(path_, RTLD_NOW | RTLD_LOCAL);
  CreateRpcFn create_rpc =
      handle != nullptr ? reinterpret_cast<CreateRpcFn>(dlsym(handle, "CreateRpc")) : nullptr;
  SetOptionFn set_option =
      handle != nullptr ? reinterpret_cast<SetOptionFn>(dlsym(handle, "RpcSetOption")) : nullptr;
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

// A connection kept idle carries keep-alive probes, so that the path keeps its state
// of it, and a path that lost it shows as an error before the next call takes it.
TEST(ReusePosixTest, AKeptConnectionHasKeepAliveProbes) {
  StartSockets();
  Peer peer(TestIp(3));
  ASSERT_TRUE(peer.ok());
  Loaded lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  ASSERT_EQ(lib.Call(TestIp(3)), 0);
  const SocketHandle kept = FindConnectedSocket(TestIp(3), 80);
  ASSERT_NE(kept, kInvalidSocket) << "no connection kept";
  const KeepAliveSeen seen = ReadKeepAlive(kept);
  EXPECT_EQ(seen.on, 1);
  EXPECT_EQ(seen.idle_s, 5);
  EXPECT_EQ(seen.interval_s, 1);
  EXPECT_EQ(seen.probes, 3);
  // Taken again and kept again, it keeps them.
  ASSERT_EQ(lib.Call(TestIp(3)), 0);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(ReadKeepAlive(FindConnectedSocket(TestIp(3), 80)).on, 1);
  ASSERT_EQ(lib.set_option("connection_reuse", "off"), 0);
  EXPECT_EQ(FindConnectedSocket(TestIp(3), 80), kInvalidSocket);
  ASSERT_EQ(lib.set_option("connection_reuse", "on"), 0);
}

TEST(ReusePosixTest, UnloadingTheLibraryClosesItsKeptConnections) {
  StartSockets();
  Peer peer(TestIp(2));
  ASSERT_TRUE(peer.ok());
  // A copy of its own, which no other test has loaded: the unload unmaps it.
  const std::string copy =
      ::testing::TempDir() + "tarvorpc-unload-" + std::to_string(getpid()) + ".so";
  {
    std::ifstream in(TARVORPC_LIBRARY_PATH, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // In a child: its descriptors fall by the kept connection and the kept wake-up when
  // the library goes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Loaded lib(copy.c_str());
    if (!lib.ok() || lib.Call(TestIp(2)) != 0) _exit(2);
    const int kept = OpenDescriptorCount();
    if (WakeUpDescriptorCount() != 1) _exit(3);
    lib.Unload();
    _exit(OpenDescriptorCount() == kept - 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  std::remove(copy.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the kept connection or wake-up is still open after the unload; 3: no wake-up "
         "was kept";
}

}  // namespace
}  // namespace tarvo::testing
