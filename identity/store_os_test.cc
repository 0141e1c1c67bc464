// The identity store under stress, through the build's own OS backend: every kind of
// damaged record a machine may hold, a store held open by someone else, missing
// folders, and two processes identifying the machine at the same moment. Whatever the
// store held, the machine keeps one identifier, and every write leaves a whole
// 52-byte record behind. The special folders are redirected into a temporary
// directory on every system; the files in it obey the system's real sharing rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "identity/id_generator.h"
#include "identity/identity_store.h"
#include "identity/os_test_support.h"

namespace tarvo::testing {
namespace {

constexpr char kChildTest[] = "StoreOsChild.DISABLED_Identifies";
constexpr char kOutFlag[] = "--store-out=";
constexpr char kRootFlag[] = "--store-root=";

std::string Identify() {
  _QMTMacID::CQMTSeqIDGen generator;  // a fresh one: nothing cached, the store is read
  std::uint8_t id[_QMTMacID::kMachineIdBytes] = {};
  if (!generator.Generate(id)) return "failed";
  return Hex(id, sizeof id);
}

std::uint32_t VersionOf(const std::vector<std::uint8_t>& record) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | record.at(static_cast<std::size_t>(i));
  return v;
}

class StoreOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    const fs::path candidate =
        fs::temp_directory_path() / ("tarvo-store-" + std::to_string(random()));
    folders_ = std::make_unique<RedirectedFolders>(candidate);
    ASSERT_TRUE(folders_->active()) << "the folders cannot be redirected";
    root_ = candidate;
    store_ = GetStorePath(false);
    user_store_ = GetStorePath(true);
    ASSERT_FALSE(store_.empty());
    platform::Facts().DeleteFile(store_);
    platform::Facts().DeleteFile(user_store_);
    identifier_ = Identify();  // from the hardware alone: nothing is stored yet
    good_record_ = ReadWholeFile(store_);
    ASSERT_EQ(good_record_.size(), kStoreRecordBytes);
  }

  void TearDown() override {
    folders_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // After a write: a whole version-2 record of the machine's identifier.
  void ExpectGoodRecordIn(const std::wstring& path) {
    const std::vector<std::uint8_t> record = ReadWholeFile(path);
    ASSERT_EQ(record.size(), kStoreRecordBytes);
    EXPECT_EQ(VersionOf(record), 2u);
    EXPECT_EQ(Hex(record.data() + 4, 16), identifier_);
  }

  std::unique_ptr<RedirectedFolders> folders_;
  fs::path root_;
  std::wstring store_;
  std::wstring user_store_;
  std::string identifier_;
  std::vector<std::uint8_t> good_record_;
};

TEST_F(StoreOsTest, DamagedRecordsGiveWayToTheMachinesIdentifier) {
  struct Row {
    std::string what;
    std::vector<std::uint8_t> stored;
    bool rewritten;  // false: the record is taken as it is
  };
  std::vector<Row> rows;
  for (std::size_t n = 0; n < kStoreRecordBytes; ++n) {
    rows.push_back({"truncated to " + std::to_string(n) + " bytes",
                    {good_record_.begin(), good_record_.begin() + static_cast<long>(n)}, true});
  }
  for (std::uint32_t version : {0u, 3u, 0xFFFFFFFFu}) {
    std::vector<std::uint8_t> r = good_record_;
    for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(version >> (8 * i));
    rows.push_back({"version " + std::to_string(version), r, true});
  }
  std::vector<std::uint8_t> other = good_record_;
  for (std::size_t i = 4; i < kStoreRecordBytes; ++i) other[i] ^= 0xA5;  // id and digests
  rows.push_back({"another machine's record", other, true});
  std::vector<std::uint8_t> noise(kStoreRecordBytes);
  std::mt19937 bytes(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(bytes() | 0x80);
  rows.push_back({"random bytes", noise, true});
  std::vector<std::uint8_t> oversized = good_record_;
  oversized.resize(4096, 0xEE);
  rows.push_back({"a good record followed by 4 KB", oversized, false});

  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(WriteWholeFile(store_, r.stored));
    EXPECT_EQ(Identify(), identifier_);
    if (r.rewritten) {
      ExpectGoodRecordIn(store_);
    } else {
      EXPECT_EQ(ReadWholeFile(store_), r.stored);
    }
  }
}

TEST_F(StoreOsTest, StoreHeldOpenByAReaderSendsTheRecordToThePerUserFolder) {
  ASSERT_TRUE(WriteWholeFile(store_, {9, 9, 9}));  // unusable, so a write must follow
  platform::FileHandle held = 0;
  ASSERT_TRUE(platform::Facts().OpenFileForRead(store_, &held));
  EXPECT_EQ(Identify(), identifier_);
  platform::Facts().CloseFile(held);
  EXPECT_EQ(ReadWholeFile(store_), (std::vector<std::uint8_t>{9, 9, 9}));  // untouched
  ExpectGoodRecordIn(user_store_);
}

TEST_F(StoreOsTest, MissingFoldersAreMadeAgain) {
  std::error_code ignored;
  fs::remove_all(LocalPath(store_).parent_path().parent_path(), ignored);  // "Tarvo"
  ASSERT_FALSE(fs::exists(LocalPath(store_).parent_path()));
  EXPECT_EQ(Identify(), identifier_);
  ExpectGoodRecordIn(GetStorePath(false));
}

TEST_F(StoreOsTest, ALinkOnTheSharedFolderIsNeitherWrittenThroughNorRead) {
  // Someone who could write the common folder first put "Tarvo" there as a link to a
  // folder of their choosing, holding a record of theirs.
  const fs::path tarvo = LocalPath(store_).parent_path().parent_path();
  const fs::path elsewhere = root_ / "elsewhere";
  std::error_code error;
  fs::remove_all(tarvo, error);
  fs::create_directories(elsewhere / "Common", error);
  ASSERT_TRUE(WriteWholeFile(SeamPath(elsewhere / "Common" / "Global.db"), {7, 7, 7}));
  fs::create_directory_symlink(elsewhere, tarvo, error);
  if (error || !fs::is_symlink(tarvo)) {
    GTEST_SKIP() << "no symbolic links here (Wine makes none; the backend test makes them)";
  }
  EXPECT_EQ(Identify(), identifier_);
  ExpectGoodRecordIn(user_store_);
  EXPECT_EQ(ReadWholeFile(SeamPath(elsewhere / "Common" / "Global.db")),
            (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "Common"), fs::directory_iterator()),
            1);
}

TEST_F(StoreOsTest, TwoProcessesStartingAtOnceAgree) {
  platform::Facts().DeleteFile(store_);
  const fs::path base = root_;
  std::vector<std::string> seen(2);
  std::vector<int> status(2, -1);
  std::vector<std::thread> children;
  for (int i = 0; i < 2; ++i) {
    children.emplace_back([&, i] {
      const fs::path out = base / ("tarvo-store-child-" + std::to_string(i) + ".txt");
      const std::vector<std::string> arguments = {kOutFlag + out.string(),
                                                  kRootFlag + root_.string()};
      status[static_cast<std::size_t>(i)] = RunThisBinary(kChildTest, arguments, out.string() + ".log");
      std::ifstream in(out);
      std::getline(in, seen[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& c : children) c.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(status[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], identifier_);
  }
  ExpectGoodRecordIn(store_);
}

// Run only by the test above, as one of its two processes.
TEST(StoreOsChild, DISABLED_Identifies) {
  const std::string out = Argument(kOutFlag);
  ASSERT_FALSE(out.empty());
  RedirectedFolders folders(Argument(kRootFlag));
  ASSERT_TRUE(folders.active());
  std::ofstream(out) << Identify() << "\n";
}

}  // namespace
}  // namespace tarvo::testing
