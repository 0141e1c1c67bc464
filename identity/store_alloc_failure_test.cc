// The store write of the build's own OS backend running out of memory at every point:
// the N-th allocation fails, for N = 1, 2, ... until the write no longer makes N
// allocations. Each time the process holds as many handles afterwards as before (the
// system's own count: descriptors on POSIX, every kernel handle on Windows), the store
// holds the record it had or one whole 52-byte record, and the next write, with
// memory to spare, leaves nothing but the store in its folder. The folders are the
// test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "identity/id_generator.h"
#include "identity/identity_store.h"
#include "identity/os_test_support.h"
#include "platform/alloc_failure_testing.h"
#include "platform/machine_facts.h"
#include "platform/machine_facts_testing.h"

namespace tarvo::testing {
namespace {

const std::vector<std::uint8_t> kDamaged = {3, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

bool IsWholeRecord(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() == kStoreRecordBytes && bytes[0] == 2 && bytes[1] == 0 &&
         bytes[2] == 0 && bytes[3] == 0;
}

std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry.path());
  return entries;
}

// Removes the test's folder however the test ends.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(StoreAllocFailureTest, EveryFailingAllocationOfAWriteLeavesAWholeStore) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("tarvo-store-alloc-" + std::to_string(random()));
  const RemovedAtEnd cleanup{root};
  bool finished = false;
  long n = 1;
  int handles_before = -1, handles_after = -1;
  {
    RedirectedFolders folders(root);
    ASSERT_TRUE(folders.active());
    const std::wstring store = GetStorePath(false);
    ASSERT_FALSE(store.empty());
    const fs::path common_folder = LocalPath(store).parent_path();
    const std::uint8_t id[_QMTMacID::kMachineIdBytes] = {0x42, 0x42, 0x42, 0x42};
    for (; n <= 100000 && !finished; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      ASSERT_TRUE(WriteWholeFile(store, kDamaged));
      _QMTMacID::CQMTSeqIDGen generator;
      handles_before = platform::OpenHandleCountForTesting();
      bool written = false;
      platform::FailAllocationForTesting(n);
      try {
        written = generator.WriteStore("SERIAL", "001a2b3c4d5e", id);
      } catch (const std::bad_alloc&) {
        // What the exports turn into 1002.
      }
      finished = platform::AllocationsForTesting() < n;
      platform::FailAllocationForTesting(0);
      handles_after = platform::OpenHandleCountForTesting();
      EXPECT_EQ(handles_after, handles_before);
      const std::vector<std::uint8_t> record = ReadWholeFile(store);
      EXPECT_TRUE(record == kDamaged || IsWholeRecord(record));
      if (finished) {
        EXPECT_TRUE(written);
        EXPECT_TRUE(IsWholeRecord(record));
      }
      // A temporary file an interrupted write left behind goes with the next write.
      ASSERT_TRUE(generator.WriteStore("SERIAL", "001a2b3c4d5e", id));
      EXPECT_EQ(Entries(common_folder), std::vector<fs::path>{LocalPath(store)});
      if (::testing::Test::HasFailure()) break;
    }
  }
  EXPECT_TRUE(finished);
  std::printf("allocations 1 to %ld failed in turn; handles open %d before, %d after the last\n",
              n - 2, handles_before, handles_after);
}

}  // namespace
}  // namespace tarvo::testing
