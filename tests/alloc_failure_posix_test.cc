// Running out of memory at every point of a call: the N-th allocation of the calling
// thread fails (operator new throws std::bad_alloc, its nothrow form gives null), for
// N = 1, 2, ... until the call no longer makes N allocations. The call is the first
// one of a process (the machine's identification, the store included) or a later one.
// Each run returns 1002 or succeeds, leaves no descriptor open (files, folders,
// sockets), and leaves the store as it was or holding one whole 52-byte record; under
// the asan preset LeakSanitizer checks at each run's exit that nothing leaked.
//
// The exports are linked in (the code of the shipped library), so that the folders
// of the store can be redirected into a temporary directory. Each run is a process of
// its own, forked, since a process identifies its machine once.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "include/tarvorpc.h"
#include "platform/alloc_failure_testing.h"
#include "platform/machine_facts.h"
#include "platform/machine_facts_testing.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

// A damaged record, so that the first call rewrites the store.
const std::vector<std::uint8_t> kSeededStore = {3, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::wstring SeamPath(const fs::path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

// As it was, or one whole version-2 record.
bool StoreIsWhole(const fs::path& path, const std::vector<std::uint8_t>& before) {
  std::error_code ignored;
  const bool exists = fs::exists(path, ignored);
  if (!exists) return before.empty();
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  if (bytes == before) return true;
  return bytes.size() == 52 && bytes[0] == 2 && bytes[1] == 0 && bytes[2] == 0 &&
         bytes[3] == 0;
}

struct Outcome {
  int status = -1;   // the child's exit status; 0 when it finished its checks
  int result = -1;   // what the armed call returned
  long counted = 0;  // allocations the armed call made, up to the failing one
  int open_before = -1;  // descriptors besides the library's wake-ups
  int open_after = -1;
  int wake_ups_after = -1;
  bool store_whole = false;
};

std::int32_t Call() {
  std::uint8_t buffer[256] = {};
  std::uint32_t size = sizeof buffer;
  return RpcRequestDownloadAddr(1, TestIp(1), 2, 5, 10000, buffer, &size);
}

// The child's side: one call with allocation `fail_at` failing, after an unarmed
// first call when `later`. Writes its findings to `out`; exits (so that
// LeakSanitizer looks) with 0, or 2 when it could not set up.
[[noreturn]] void Child(bool later, long fail_at, const fs::path& root, const fs::path& out) {
  const std::unique_ptr<platform::MachineFacts> facts = platform::NewOsFactsWithFoldersForTesting(
      SeamPath(root / "common"), SeamPath(root / "user"));
  if (facts == nullptr) std::exit(2);
  platform::ExchangeFactsForTesting(facts.get());
  Outcome run;
  run.open_before = platform::OpenHandleCountForTesting() - WakeUpDescriptorCount();
  {
    Peer peer(TestIp(1));
    if (!peer.ok()) std::exit(2);
    if (later && Call() != TARVORPC_OK) std::exit(2);
    platform::FailAllocationForTesting(fail_at);
    run.result = Call();
    run.counted = platform::AllocationsForTesting();
    platform::FailAllocationForTesting(0);
  }  // the service's sockets and threads end here
  // The connection kept for reuse is the library's on purpose; turning reuse off
  // closes it, and whatever is still open then was left behind. So is the wake-up a
  // call makes for its cancel, kept for the next call: one, whatever failed.
  if (RpcSetOption("connection_reuse", "off") != TARVORPC_OK) std::exit(2);
  run.wake_ups_after = WakeUpDescriptorCount();
  run.open_after = platform::OpenHandleCountForTesting() - run.wake_ups_after;
  if (run.open_after != run.open_before) {  // say which, for whoever mends it
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
      char target[512] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) {
        std::fprintf(stderr, "fd %s -> %s\n", entry->d_name, target);
      }
    }
    ::closedir(dir);
  }
  const fs::path store = root / "common" / "Tarvo" / "Common" / "Global.db";
  const fs::path user_store = root / "user" / "Tarvo" / "Common" / "Global.db";
  run.store_whole = StoreIsWhole(store, kSeededStore) && StoreIsWhole(user_store, {});
  {
    std::ofstream report(out);
    report << run.result << " " << run.counted << " " << run.open_before << " "
           << run.open_after << " " << run.store_whole << " " << run.wake_ups_after << "\n";
  }
  platform::ExchangeFactsForTesting(nullptr);
  std::exit(0);
}

Outcome RunInChild(bool later, long fail_at, const fs::path& root) {
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "common" / "Tarvo" / "Common");
  {
    std::ofstream seed(root / "common" / "Tarvo" / "Common" / "Global.db", std::ios::binary);
    seed.write(reinterpret_cast<const char*>(kSeededStore.data()),
               static_cast<std::streamsize>(kSeededStore.size()));
  }
  const fs::path out = root / "report.txt";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) Child(later, fail_at, root, out);
  Outcome run;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream report(out);
  report >> run.result >> run.counted >> run.open_before >> run.open_after >> run.store_whole >>
      run.wake_ups_after;
  return run;
}

// Removes the test's folder however the test ends (a forked run exits without it).
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(AllocFailureTest, EveryFailingAllocationOfACallIsHandledWholly) {
  // The process claims its loopback addresses (a socket it holds) before any child
  // counts its descriptors.
  ASSERT_NE(TestIp(1), nullptr);
  std::random_device random;
  const fs::path root =
      fs::temp_directory_path() / ("tarvo-alloc-" + std::to_string(random()));
  const RemovedAtEnd cleanup{root};
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later call" : "the first call of a process");
    bool finished = false;
    long failed_runs = 0;
    long n = 1;
    for (; n <= 100000 && !finished; ++n) {
      const Outcome run = RunInChild(later, n, root);
      ASSERT_EQ(run.status, 0) << "allocation " << n << ": the run failed or leaked";
      finished = run.counted < n;  // the failure never came
      EXPECT_TRUE(run.result == TARVORPC_OK || run.result == TARVORPC_E_INTERNAL)
          << "allocation " << n << ": result " << run.result;
      if (finished) {
        EXPECT_EQ(run.result, TARVORPC_OK) << "without a failure";
      } else if (run.result != TARVORPC_OK) {
        ++failed_runs;
      }
      EXPECT_EQ(run.open_after, run.open_before) << "allocation " << n;
      EXPECT_LE(run.wake_ups_after, 1) << "allocation " << n;
      EXPECT_TRUE(run.store_whole) << "allocation " << n;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    std::printf("%s: allocations 1 to %ld failed in turn, %ld of them failed the call\n",
                later ? "later call" : "first call", n - 2, failed_runs);
  }
}

}  // namespace
}  // namespace tarvo::testing
