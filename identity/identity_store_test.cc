/*
 * Checks the folder helpers and the store's ReadStore and WriteStore against a scripted machine
 * instead of the real one. A case builds a ScriptedMachineFacts, plants directories, files, links,
 * holds or call failures in it, installs it through ScopedFactsOverride and makes the call under
 * test. It then compares the result with the files, call counts and open handles left in that
 * machine. Read and Write wrap the two store calls with a new generator each, so nothing but the
 * scripted machine carries over from one call to the next.
 */
#include "identity/identity_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "identity/id_generator.h"
#include "identity/identity_testing.h"
#include "platform/machine_facts_scripted.h"

namespace tarvo {
namespace {

using _QMTMacID::CQMTSeqIDGen;
using platform::ScopedFactsOverride;
using platform::ScriptedMachineFacts;
using testing::Md5Of;
using testing::V1Record;
using testing::V2Record;
using Bytes = std::vector<std::uint8_t>;
using Call = ScriptedMachineFacts::Call;
using Id = std::array<std::uint8_t, 16>;

// The cases that never call SetSpecialFolder rely on the scripted machine resolving the common and
// per-user folders to these same paths; a change here has to follow its defaults.
const std::wstring kCommonRoot = L"C:\\ProgramData";
const std::wstring kCommonFolder = L"C:\\ProgramData\\Tarvo\\Common";
const std::wstring kCommonStore = L"C:\\ProgramData\\Tarvo\\Common\\Global.db";
const std::wstring kUserFolder = L"C:\\Users\\tester\\AppData\\Roaming\\Tarvo\\Common";
const std::wstring kUserStore =
    L"C:\\Users\\tester\\AppData\\Roaming\\Tarvo\\Common\\Global.db";

// The adapter text given to reads and writes unless a case passes its own. Records built with
// "aabbccddeeff" instead have an adapter digest that does not match it.
const std::string kAdapterText = "001a2b3c4d5e";

// Sixteen equal bytes, so an identifier in a failed comparison shows at once which record or
// preset it came from.
Id IdOf(std::uint8_t fill) {
  Id id;
  id.fill(fill);
  return id;
}

// `n` must not exceed the size of `bytes`, since the end iterator is computed without a check.
Bytes Prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// The expected path alone would not show that the folder was made, because GetStorePath ignores
// the result of CreateDirectoryTree; the directory is therefore looked up separately.
TEST(StoreFoldersTest, GetStorePathMakesTheFolderUnderEitherSpecialFolder) {
  struct Row {
    const char* what;
    std::wstring folder;
    bool per_user;
    std::wstring path;  // empty: none
  };
  // "\var\lib" has no colon as its second character, so the tree is built from the root "\" rather
  // than from a drive. An empty special folder gives an empty path before anything is created.
  const Row rows[] = {
      {"common", kCommonRoot, false, kCommonStore},
      {"per-user", L"C:\\Users\\tester\\AppData\\Roaming", true, kUserStore},
      {"no drive", L"\\var\\lib", false, L"\\var\\lib\\Tarvo\\Common\\Global.db"},
      {"unknown folder", L"", false, L""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    facts.SetSpecialFolder(r.per_user ? platform::SpecialFolder::kUserAppData
                                      : platform::SpecialFolder::kCommonAppData,
                           r.folder);
    ScopedFactsOverride use(facts);
    EXPECT_EQ(GetStorePath(r.per_user), r.path);
    if (!r.path.empty()) {
      EXPECT_TRUE(facts.HasDirectory(r.folder + L"\\Tarvo\\Common"));
    }
  }
}

TEST(StoreFoldersTest, CreateDirectoryTreeMakesEachMissingComponent) {
  struct Row {
    const char* what;
    std::wstring path;
    bool made;
  };
  // The limit counts the backslashes, including the final one that is added when missing: "\" +
  // 253 letters + "\" is 255 and passes, while 254 letters make 256 and are refused. "Q:\x" fails
  // at the root check, before a directory is tried.
  const Row rows[] = {
      {"three levels", L"C:\\a\\b\\c", true},
      {"trailing backslash", L"C:\\a\\b\\c\\", true},
      {"no drive", L"\\var\\lib\\x", true},
      {"empty", L"", false},
      {"missing drive", L"Q:\\x", false},
      {"255-character directory part", L"C:\\" + std::wstring(253, L'd'), true},
      {"256-character directory part", L"C:\\" + std::wstring(254, L'd'), false},
      {"a component cannot be made", L"C:\\locked\\x\\y", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    // "C:\a" and "\var\lib" exist beforehand, so those rows also go through the branch that steps
    // over a component already there.
    facts.AddDirectory(L"C:\\a");
    facts.AddDirectory(L"\\var\\lib");
    facts.MakeReadOnly(L"C:\\locked");
    ScopedFactsOverride use(facts);
    EXPECT_EQ(CreateDirectoryTree(r.path), r.made);
    if (r.made) {
      EXPECT_TRUE(IsDirectory(r.path));
    }
  }
}

TEST(StoreFoldersTest, IsDirectoryKeepsRootsAndDropsAFinalBackslash) {
  struct Row {
    std::wstring path;
    bool directory;
  };
  // "C:" gains a backslash and "C:\" keeps its own, while "C:\ProgramData\" loses it before the
  // query. The row with a file shows that existing is not enough: the status must say directory.
  const Row rows[] = {
      {L"C:\\", true},
      {L"C:", true},
      {L"C:\\ProgramData", true},
      {L"C:\\ProgramData\\", true},
      {L"\\", true},
      {L"C:\\ProgramData\\file", false},
      {L"C:\\missing", false},
      {L"", false},
  };
  // One machine serves all rows, because IsDirectory only queries and leaves nothing behind for
  // the next row.
  ScriptedMachineFacts facts;
  facts.AddDirectory(L"C:\\ProgramData");
  facts.AddDirectory(L"\\var");
  facts.PutFile(L"C:\\ProgramData\\file", {1});
  ScopedFactsOverride use(facts);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.path.begin(), r.path.end()));
    EXPECT_EQ(IsDirectory(r.path), r.directory);
  }
}

struct ReadResult {
  bool accepted;
  bool version1;
  Id id;
};

ReadResult Read(ScriptedMachineFacts& facts, const std::string& serial,
                const std::string& adapter_text = kAdapterText) {
  ScopedFactsOverride use(facts);
  CQMTSeqIDGen generator;
  // The presets are the opposite of what a refused read must leave: version1 starts true so that
  // clearing it on entry shows, and the 0x77 bytes reveal a write to `id`.
  ReadResult r{false, true, IdOf(0x77)};
  r.accepted = generator.ReadStore(serial, adapter_text, r.id.data(), &r.version1);
  return r;
}

// The scripted file is the common one, so these rows test the record rules without the per-user
// move.
TEST(StoreReadTest, AcceptsVersion1AndVersion2WithOneMatchingDigest) {
  const Id stored = IdOf(0x42);
  const std::string serial = "WD-WCC4N1234567";
  // Filler after the record, 40 bytes past version 1's 20 and 18 past version 2's 52, must be
  // ignored: the size check sets only a minimum.
  Bytes long_v1 = V1Record(stored);
  long_v1.resize(60, 0xAB);
  Bytes long_v2 = V2Record(stored, kAdapterText, serial);
  long_v2.resize(70, 0xAB);
  struct Row {
    const char* what;
    Bytes file;  // empty: no file
    std::string serial;
    bool accepted;
    bool version1;
  };
  // The 36-byte row passes the 20-byte minimum and holds a matching adapter digest (4 + 16 + 16),
  // yet is refused because the serial digest must be read before either is compared. With an empty
  // serial both sides are 16 zeros, which counts as a match. "AB" followed by two NULs is digested
  // as four characters, so it differs from plain "AB".
  const Row rows[] = {
      {"no file", {}, serial, false, false},
      {"19 bytes", Prefix(V1Record(stored), 19), serial, false, false},
      {"version 1, 20 bytes", V1Record(stored), serial, true, true},
      {"version 1 with bytes after it", long_v1, serial, true, true},
      {"version 2, both digests match", V2Record(stored, kAdapterText, serial), serial,
       true, false},
      {"version 2 with bytes after it", long_v2, serial, true, false},
      {"version 2, only the adapter matches", V2Record(stored, kAdapterText, "OLD"),
       serial, true, false},
      {"version 2, only the serial matches", V2Record(stored, "aabbccddeeff", serial),
       serial, true, false},
      {"version 2, neither matches", V2Record(stored, "aabbccddeeff", "OLD"), serial,
       false, false},
      {"version 2, zero serial digest and no disk", V2Record(stored, "aabbccddeeff", ""),
       "", true, false},
      {"version 2, a serial digest over its NULs",
       V2Record(stored, "aabbccddeeff", std::string("AB\0\0", 4)),
       std::string("AB\0\0", 4), true, false},
      {"version 2, the NULs are part of the serial",
       V2Record(stored, "aabbccddeeff", std::string("AB\0\0", 4)), "AB", false, false},
      {"version 2 cut after its identifier",
       Prefix(V2Record(stored, kAdapterText, serial), 36), serial, false, false},
      {"version 3", V2Record(stored, kAdapterText, serial, 3), serial, false, false},
      {"version 0", V2Record(stored, kAdapterText, serial, 0), serial, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    if (!r.file.empty()) facts.PutFile(kCommonStore, r.file);
    const ReadResult got = Read(facts, r.serial);
    EXPECT_EQ(got.accepted, r.accepted);
    EXPECT_EQ(got.version1, r.version1);
    EXPECT_EQ(got.id, r.accepted ? stored : IdOf(0x77));  // untouched when refused
    // The handle must be closed on the refusing paths as well as on the accepting one.
    EXPECT_EQ(facts.OpenHandleCount(), 0);
    // Below 20 bytes the size alone decides, so not even the version is read.
    if (r.file.size() < 20) {
      EXPECT_EQ(facts.CallCount(Call::kReadFile), 0);
    }
  }
}

TEST(StoreReadTest, FailsOnEveryShortOrFailedRead) {
  const Id stored = IdOf(0x42);
  // A version-2 record takes four reads: version, identifier, adapter digest, serial digest. The
  // identifier is copied out only after the last one, so a fault at index 3 still leaves `id`
  // alone although the adapter digest would have matched.
  for (int nth = 0; nth < 4; ++nth) {
    for (auto fault :
         {ScriptedMachineFacts::Fault::kFail, ScriptedMachineFacts::Fault::kShort}) {
      SCOPED_TRACE("read " + std::to_string(nth));
      ScriptedMachineFacts facts;
      facts.PutFile(kCommonStore, V2Record(stored, kAdapterText, "S"));
      facts.FailCall(Call::kReadFile, nth, 1, fault);
      const ReadResult got = Read(facts, "S");
      EXPECT_FALSE(got.accepted);
      EXPECT_EQ(got.id, IdOf(0x77));
      EXPECT_EQ(facts.OpenHandleCount(), 0);
    }
  }
}

// With no common file present, the read copies the per-user file's bytes unchanged, deletes the
// original and then opens the copy, so the result comes from the common path.
TEST(StoreReadTest, MovesAPerUserRecordIntoTheCommonFolder) {
  const Bytes record = V2Record(IdOf(0x42), kAdapterText, "S");
  ScriptedMachineFacts facts;
  facts.PutFile(kUserStore, record);
  const ReadResult got = Read(facts, "S");
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.id, IdOf(0x42));
  EXPECT_EQ(facts.FileBytes(kCommonStore), record);
  EXPECT_FALSE(facts.HasFile(kUserStore));
}

TEST(StoreReadTest, LeavesAPerUserFileOver4096BytesWhereItIs) {
  struct Row {
    std::size_t size;
    bool moved;
  };
  // The limit is inclusive: 4096 bytes move, 4097 stay and are read in place.
  const Row rows[] = {{4096, true}, {4097, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "per-user file of " << r.size << " bytes");
    // A readable record at the front, so that only the size decides the move.
    Bytes file = V2Record(IdOf(0x42), kAdapterText, "S");
    file.resize(r.size, 0xAB);
    ScriptedMachineFacts facts;
    facts.PutFile(kUserStore, file);
    const ReadResult got = Read(facts, "S");
    EXPECT_TRUE(got.accepted);
    EXPECT_EQ(got.id, IdOf(0x42));
    // The full file list also shows that no temporary file remains and that the record is not in
    // both places.
    ASSERT_EQ(facts.Files(), std::vector<std::wstring>{r.moved ? kCommonStore : kUserStore})
        << (r.moved ? "expected moved into the common folder"
                    : "expected left in place, nothing written in the common folder");
    EXPECT_EQ(facts.FileBytes(r.moved ? kCommonStore : kUserStore), file);
    // Zero creations for the larger file means the size was checked before the common folder was
    // written to.
    EXPECT_EQ(facts.CallCount(Call::kCreateNewFileIn), r.moved ? 1 : 0);
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
}

// With the status query failing, GetStorePath still returns the common path and the move is tried.
// It stops when the write opens "Common" and meets the link, so the record is read from the
// per-user file, which is kept.
TEST(StoreReadTest, MovesThePerUserRecordPastALinkThePathCheckMissed) {
  const Bytes record = V2Record(IdOf(0x42), kAdapterText, "S");
  ScriptedMachineFacts facts;
  facts.PutFile(kUserStore, record);
  facts.AddDirectory(kCommonFolder);
  facts.MarkReparsePoint(kCommonFolder);
  facts.FailCall(Call::kGetPathStatus);  // the link came after the check
  const ReadResult got = Read(facts, "S");
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.id, IdOf(0x42));
  EXPECT_FALSE(facts.HasFile(kCommonStore));           // nothing went through the link
  EXPECT_EQ(facts.FileBytes(kUserStore), record);      // and the record stays
  EXPECT_EQ(facts.OpenHandleCount(), 0);
}

TEST(StoreReadTest, ReadsThePerUserRecordWhereItCannotMove) {
  const Bytes user_record = V2Record(IdOf(0x42), kAdapterText, "S");
  const Bytes common_record = V2Record(IdOf(0x55), kAdapterText, "S");
  // The two variants stop the move at different points. A held common file exists, so no move is
  // tried and the creation count is 0; a read-only folder has no such file, so the move gets as
  // far as creating its temporary file and fails there, count 1.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "common file held by a writer"
                              : "common folder read-only");
    ScriptedMachineFacts facts;
    facts.PutFile(kUserStore, user_record);
    if (variant == 0) {
      facts.PutFile(kCommonStore, common_record);
      // The flag true stands for a writer, which keeps even readers out; the write test passes
      // false for a reader.
      facts.HoldFile(kCommonStore, true);
    } else {
      facts.MakeReadOnly(kCommonFolder);
    }
    const ReadResult got = Read(facts, "S");
    EXPECT_TRUE(got.accepted);
    EXPECT_EQ(got.id, IdOf(0x42));
    EXPECT_EQ(facts.FileBytes(kUserStore), user_record);  // not deleted
    EXPECT_EQ(facts.CallCount(Call::kCreateNewFileIn), variant == 0 ? 0 : 1);
    if (variant == 0) {
      EXPECT_EQ(facts.FileBytes(kCommonStore), common_record);
    }
  }
}

bool Write(ScriptedMachineFacts& facts, const Id& id, const std::string& serial = "S") {
  ScopedFactsOverride use(facts);
  CQMTSeqIDGen generator;
  return generator.WriteStore(serial, kAdapterText, id.data());
}

TEST(StoreWriteTest, WritesExactlyOneVersion2RecordOverAnyOldFile) {
  // No old file, one shorter than a record and one longer. After the 80-byte file a plain
  // overwrite with 52 bytes would leave 28 old bytes behind; replacing the file leaves none.
  for (const Bytes& old : {Bytes{}, Bytes(3, 1), Bytes(80, 0xAB)}) {
    SCOPED_TRACE(old.size());
    ScriptedMachineFacts facts;
    if (!old.empty()) facts.PutFile(kCommonStore, old);
    EXPECT_TRUE(Write(facts, IdOf(0x42), "SER"));
    EXPECT_EQ(facts.FileBytes(kCommonStore), V2Record(IdOf(0x42), kAdapterText, "SER"));
    EXPECT_EQ(facts.Files(), std::vector<std::wstring>{kCommonStore});
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
  // An empty serial has a digest of zeros.
  ScriptedMachineFacts facts;
  EXPECT_TRUE(Write(facts, IdOf(0x42), ""));
  const Bytes record = facts.FileBytes(kCommonStore);
  // An assertion that ends the test here, since the iterators below would run past the end of a
  // shorter record.
  ASSERT_EQ(record.size(), kStoreRecordBytes);
  EXPECT_EQ(Bytes(record.begin() + 36, record.end()), Bytes(16, 0));
  const Id adapter_digest = Md5Of(kAdapterText);
  EXPECT_EQ(Bytes(record.begin() + 20, record.begin() + 36),
            Bytes(adapter_digest.begin(), adapter_digest.end()));
}

TEST(StoreWriteTest, TakesThePerUserFolderWhenTheCommonOneFails) {
  const Bytes old = V1Record(IdOf(0x11));
  const Bytes fresh = V2Record(IdOf(0x42), kAdapterText, "S");
  struct Row {
    const char* what;
    int setup;
  };
  // The number selects the fault set up below. Row 1 fails at the replacement, as row 4 does, but
  // because a reader has Global.db open rather than by a scripted failure.
  const Row rows[] = {{"common folder read-only", 0},
                      {"common record held open by a reader", 1},
                      {"short write", 2},
                      {"flush fails", 3},
                      {"replace fails", 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    if (r.setup != 0) facts.PutFile(kCommonStore, old);
    if (r.setup == 0) facts.MakeReadOnly(kCommonFolder);
    if (r.setup == 1) facts.HoldFile(kCommonStore, false);
    // The faults in rows 2 to 4 cover one call, the first, which belongs to the common folder; the
    // per-user attempt that follows meets none and succeeds.
    if (r.setup == 2)
      facts.FailCall(Call::kWriteFile, 0, 1, ScriptedMachineFacts::Fault::kShort);
    if (r.setup == 3) facts.FailCall(Call::kFlushFile, 0, 1);
    if (r.setup == 4) facts.FailCall(Call::kReplaceFileIn, 0, 1);
    EXPECT_TRUE(Write(facts, IdOf(0x42)));
    EXPECT_EQ(facts.FileBytes(kUserStore), fresh);
    if (r.setup != 0) {
      EXPECT_EQ(facts.FileBytes(kCommonStore), old);
    }
    // A read-only common folder leaves just the per-user record; the other rows leave the old
    // common record beside the new per-user one. One file more would be a leftover temporary.
    EXPECT_EQ(facts.Files().size(), r.setup == 0 ? 1u : 2u);  // no temporary file stays
  }
  ScriptedMachineFacts facts;
  facts.MakeReadOnly(kCommonFolder);
  facts.MakeReadOnly(kUserFolder);
  EXPECT_FALSE(Write(facts, IdOf(0x42)));
  EXPECT_TRUE(facts.Files().empty());
}

TEST(StoreWriteTest, NeverLeavesAPartialRecordAtAnyFailurePoint) {
  const Bytes old = V2Record(IdOf(0x11), "aabbccddeeff", "OLD");
  const Bytes fresh = V2Record(IdOf(0x42), kAdapterText, "S");
  bool finished = false;
  // Each run fails one call further along than the run before, whatever that call is, until a run
  // ends without reaching its failure. The 200 is only a cap against an endless loop.
  for (int nth = 0; nth < 200 && !finished; ++nth) {
    SCOPED_TRACE(nth);
    ScriptedMachineFacts facts;
    facts.PutFile(kCommonStore, old);
    facts.FailNthCallOfAny(nth);
    const bool written = Write(facts, IdOf(0x42));
    // Calls are numbered from 0, so a run of 30 calls has its last failure at nth 29, and nth 30
    // is the first to go through undisturbed.
    finished = facts.CallCount() <= nth;  // the failure never came
    const Bytes common = facts.FileBytes(kCommonStore);
    // Both outcomes are allowed because some failures do not stop the write: when listing the
    // folder fails, for instance, only the cleanup is skipped and the new record still lands.
    EXPECT_TRUE(common == old || common == fresh);
    const bool user_written = facts.HasFile(kUserStore);
    if (user_written) {
      EXPECT_EQ(facts.FileBytes(kUserStore), fresh);
    }
    // The return value must agree with the disk in both directions: no success without a new
    // record somewhere, and no failure reported when one landed.
    EXPECT_EQ(written, common == fresh || user_written);
    EXPECT_EQ(facts.OpenHandleCount(), 0);
    if (finished) {
      EXPECT_EQ(common, fresh);
    }
  }
  // Fails if the cap ended the loop first, which would mean that later failure points went
  // untried.
  EXPECT_TRUE(finished);
}

TEST(StoreWriteTest, ClearsTemporaryFilesLeftByEndedProcessesOnly) {
  struct Row {
    const char* what;
    std::wstring name;
    bool removed;
  };
  // Process 77 is not listed as running, so its files go, whatever the letter case. 4660 is this
  // process's own identifier, which is enough for removal without asking whether it runs.
  // "Global.db.-1.tmp" has no digit before the dash, so it names no owner and is left alone.
  const Row rows[] = {
      {"an ended process's", L"Global.db.77-00aa11bb22cc33dd.tmp", true},
      {"an earlier process with this one's identifier", L"Global.db.4660.tmp", true},
      {"in another case", L"GLOBAL.DB.77-1.TMP", true},
      {"a running process's", L"Global.db.88-00aa11bb22cc33dd.tmp", false},
      {"not a temporary file's name", L"Global.db.backup", false},
      {"no process identifier", L"Global.db.-1.tmp", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    facts.SetProcessId(4660);
    facts.SetRunningProcesses({88});
    const std::wstring leftover = kCommonFolder + L"\\" + r.name;
    facts.PutFile(leftover, {9, 9, 9});
    EXPECT_TRUE(Write(facts, IdOf(0x42)));
    EXPECT_EQ(facts.FileBytes(kCommonStore), V2Record(IdOf(0x42), kAdapterText, "S"));
    EXPECT_EQ(facts.HasFile(leftover), !r.removed);
    // The new record alone, or the record and the file that was spared.
    EXPECT_EQ(facts.Files().size(), r.removed ? 1u : 2u);
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
}

TEST(StoreWriteTest, NamesTheTemporaryFileWithARandomPart) {
  ScriptedMachineFacts facts;
  facts.SetProcessId(4660);
  EXPECT_TRUE(Write(facts, IdOf(0x42)));
  const std::vector<std::string> log = facts.Log();
  // The scripted random source counts up from 0.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "CreateNewFileIn Global.db.4660-0001020304050607.tmp"),
            log.end());
  // Without random bytes no name is made: no write in either folder.
  ScriptedMachineFacts no_random;
  // The failure has to last for both attempts; if it hit only the first, the record would land in
  // the per-user folder.
  no_random.FailCall(Call::kGetRandomBytes);
  EXPECT_FALSE(Write(no_random, IdOf(0x42)));
  EXPECT_TRUE(no_random.Files().empty());
}

TEST(StoreReparseTest, RefusesLinksInTheCommonFolder) {
  // Its adapter digest matches, so this record would be accepted if it were read; only the refusal
  // of the link keeps 0x66 out of the result.
  const Bytes planted = V2Record(IdOf(0x66), kAdapterText, "S");
  const Bytes user_record = V2Record(IdOf(0x42), kAdapterText, "S");
  const std::wstring links[] = {L"C:\\ProgramData\\Tarvo", kCommonFolder, kCommonStore};
  for (const std::wstring& link : links) {
    SCOPED_TRACE(std::string(link.begin(), link.end()));
    ScriptedMachineFacts facts;
    facts.AddDirectory(kCommonFolder);
    facts.PutFile(kCommonStore, planted);
    facts.MarkReparsePoint(link);
    facts.PutFile(kUserStore, user_record);

    const ReadResult got = Read(facts, "S");
    EXPECT_TRUE(got.accepted);
    EXPECT_EQ(got.id, IdOf(0x42));  // the planted record is never read
    // GetStorePath returns an empty common path here, and ReadStore tries no move without one.
    EXPECT_EQ(facts.CallCount(Call::kCreateNewFileIn), 0);  // nor the per-user one moved

    EXPECT_TRUE(Write(facts, IdOf(0x43)));
    EXPECT_EQ(facts.FileBytes(kCommonStore), planted);
    EXPECT_EQ(facts.FileBytes(kUserStore), V2Record(IdOf(0x43), kAdapterText, "S"));
    // The count covers the read above as well, which created nothing, so the single creation
    // belongs to this write.
    EXPECT_EQ(facts.CallCount(Call::kCreateNewFileIn), 1);  // per-user only
  }
}

TEST(StoreReparseTest, RefusesALinkThatAppearsAfterThePathsWereChecked) {
  const Bytes planted = V2Record(IdOf(0x66), kAdapterText, "S");
  // These are the two levels the write opens as folders, one inside the other, and so the ones
  // where it can notice a link itself.
  for (const std::wstring& link : {std::wstring(L"C:\\ProgramData\\Tarvo"), kCommonFolder}) {
    SCOPED_TRACE(std::string(link.begin(), link.end()));
    ScriptedMachineFacts facts;
    facts.PutFile(kCommonStore, planted);
    // Needed because the failing status query makes the root look absent too: CreateDirectoryTree
    // gives up there and creates nothing, and the fallback write can only open folders that
    // already exist.
    facts.AddDirectory(kUserFolder);
    facts.MarkReparsePoint(link);
    // The status query sees no link (it was swapped in later): only what the write
    // opens can tell.
    facts.FailCall(Call::kGetPathStatus);
    EXPECT_TRUE(Write(facts, IdOf(0x43)));
    EXPECT_EQ(facts.FileBytes(kCommonStore), planted);
    EXPECT_EQ(facts.FileBytes(kUserStore), V2Record(IdOf(0x43), kAdapterText, "S"));
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
}

}  // namespace
}  // namespace tarvo
