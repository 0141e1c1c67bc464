// A host that loads the DLL, calls it and unloads it again, over and over, as plug-in
// hosts and script engines do: the process lives on, and what it holds (TLS indexes,
// handles) stays flat. An unload while another thread is inside a call leaves that
// call to finish. The DLL is loaded here by hand (LoadLibraryW, FreeLibrary), not
// through the tests' loader, which keeps it for the life of the process.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/host_loader.h"
#include "platform/machine_facts_testing.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "tests/windows_path.h"

namespace tarvo::testing {
namespace {

DownloadAddrFn DownloadAddr(HMODULE module) {
  return reinterpret_cast<DownloadAddrFn>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))));
}

// How many TLS indexes are still free: every index a load leaves taken is one fewer.
int FreeTlsIndexes() {
  std::vector<DWORD> taken;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
    taken.push_back(index);
  }
  for (const DWORD index : taken) TlsFree(index);
  return static_cast<int>(taken.size());
}

TEST(UnloadTest, ManyLoadCallUnloadCyclesKeepTheProcessAndItsResourcesFlat) {
  Peer peer(TestIp(1));
  ASSERT_TRUE(peer.ok());
  const std::wstring path = WindowsPath(TARVORPC_LIBRARY_PATH);
  // Enough cycles to run through every TLS index a process has (1,088) if each load
  // took one.
  constexpr int kCycles = 1200;
  int tls_after_first = 0;
  int handles_after_first = -1;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << "cycle " << cycle << ": error " << GetLastError();
    const DownloadAddrFn download_addr = DownloadAddr(module);
    ASSERT_NE(download_addr, nullptr);
    std::uint8_t buffer[64] = {};
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(download_addr(1, peer.ip().c_str(), 1, 0, 10000, buffer, &size), 0)
        << "cycle " << cycle;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer), size), "http://dl.example/file")
        << "cycle " << cycle;
    ASSERT_TRUE(FreeLibrary(module));
    // The first load keeps the DLL for the life of the process.
    ASSERT_NE(GetModuleHandleW(path.c_str()), nullptr) << "cycle " << cycle;
    if (cycle == 0) {
      tls_after_first = FreeTlsIndexes();
      handles_after_first = platform::OpenHandleCountForTesting();
    }
  }
  // A few for whatever the peer's threads or the system take on the way; a leak per
  // cycle would be well over a thousand.
  EXPECT_GT(tls_after_first, 0);
  EXPECT_GE(FreeTlsIndexes(), tls_after_first - 4);
  ASSERT_GT(handles_after_first, 0) << "the handle count cannot be read";
  EXPECT_LE(platform::OpenHandleCountForTesting(), handles_after_first + 50);
}

TEST(UnloadTest, UnloadDuringACallLetsTheCallFinish) {
  std::mutex mutex;
  std::condition_variable changed;
  bool request_seen = false;
  bool call_ended = false;
  bool unloaded = false;
  // The peer holds its answer to the call's own request until the host has unloaded.
  Peer peer(TestIp(2), [&](const SeenRequest& request) {
    if (request.header.command() != 0) {
      std::unique_lock<std::mutex> lock(mutex);
      request_seen = true;
      changed.notify_all();
      changed.wait(lock, [&] { return unloaded; });
    }
    return ServiceAnswer(request);
  });
  ASSERT_TRUE(peer.ok());
  const std::wstring path = WindowsPath(TARVORPC_LIBRARY_PATH);
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  const DownloadAddrFn download_addr = DownloadAddr(module);
  ASSERT_NE(download_addr, nullptr);

  int result = -1;
  std::string text;
  std::thread caller([&] {
    std::uint8_t buffer[64] = {};
    std::uint32_t size = sizeof buffer;
    result = download_addr(1, peer.ip().c_str(), 1, 0, 60000, buffer, &size);
    if (result == 0) text.assign(reinterpret_cast<const char*>(buffer), size);
    std::lock_guard<std::mutex> lock(mutex);
    call_ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return request_seen || call_ended; });
    EXPECT_TRUE(request_seen) << "the call ended before its request reached the peer";
  }
  EXPECT_TRUE(FreeLibrary(module));
  {
    std::lock_guard<std::mutex> lock(mutex);
    unloaded = true;
  }
  changed.notify_all();
  caller.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "http://dl.example/file");
}

}  // namespace
}  // namespace tarvo::testing
