/*
 * Runs the identifier generator against scripted machines and compares its result, and the store
 * record it leaves behind, with digests computed here from plain texts. A test describes the
 * hardware, scripts it into a facts object and generates under an override of the platform facts;
 * the store file lives in that same object, so reusing it carries the record from one run to the
 * next. Tests that need a clean start make their own generator, because the process-wide one keeps
 * its first identifier until exit.
 */
#include "identity/machine_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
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
using testing::Address;
using testing::Md5Of;
using testing::V1Record;
using testing::V2Record;
using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 16>;

const std::wstring kCommonStore = L"C:\\ProgramData\\Tarvo\\Common\\Global.db";

// The hardware of a scripted machine.
struct Hardware {
  std::vector<std::uint8_t> table;  // last address bytes of the table's adapters
  std::uint8_t netbios = 0;         // last address byte NetBIOS answers; 0: none
  bool disk = false;
  std::string serial, model, revision;
  // Pads the disk texts in the identify block. The expected texts show space padding dropped but
  // NUL padding kept.
  char filler = ' ';
  // A drive that answers only the storage property query, with this descriptor.
  std::vector<std::uint8_t> descriptor = {};
};

// Adapters are set on every call, even to an empty list, but a default NetBIOS, disk or descriptor
// field makes no call. Installing again on the same facts therefore does not withdraw an earlier
// disk or NetBIOS answer.
void Install(ScriptedMachineFacts& facts, const Hardware& h) {
  std::vector<ScriptedMachineFacts::Adapter> adapters;
  for (std::uint8_t last : h.table) {
    ScriptedMachineFacts::Adapter a;
    // The byte is printed as a decimal number, so last byte 0x5e gives the name "{94}".
    a.name = "{" + std::to_string(last) + "}";
    a.address = Address(last);
    adapters.push_back(a);
  }
  facts.SetAdapters(adapters);
  if (h.netbios != 0) {
    ScriptedMachineFacts::NetbiosAdapter lana;
    lana.address = Address(h.netbios);
    facts.SetNetbiosAdapters({{0, lana}});
  }
  if (h.disk) {
    testing::AddSmartDrive(
        facts, 0, testing::IdentifyBlock(h.serial, h.model, h.revision, h.filler));
  }
  if (!h.descriptor.empty()) {
    facts.AddDevice(testing::DrivePath(0));
    facts.SetDeviceReply(testing::DrivePath(0), testing::kStorageQueryCode,
                         {true, h.descriptor});
  }
}

// The override lasts only for this call, so a test may change the facts between two calls and keep
// the same generator, whose cache lives on.
Id Generate(ScriptedMachineFacts& facts, CQMTSeqIDGen& generator) {
  ScopedFactsOverride use(facts);
  Id id{};
  EXPECT_TRUE(generator.Generate(id.data()));
  return id;
}

// A new generator has an empty cache and so stands for a new process: it can get an identifier
// only from the store or the hardware.
Id GenerateFresh(ScriptedMachineFacts& facts) {
  CQMTSeqIDGen generator;
  return Generate(facts, generator);
}

std::string Padded(const std::string& text, std::size_t n, char filler) {
  std::string out = text;
  out.resize(n, filler);
  return out;
}

TEST(MachineIdTest, DigestsTheDiskTextsAndTheAdapterTextWithTheTag) {
  struct Row {
    const char* what;
    Hardware hardware;
    std::string hardware_text;
    std::string adapter_text;
    std::string serial;  // as the store keeps its digest
  };
  std::vector<std::uint8_t> seventeen;
  // Addresses ending in 01 to 11 (hexadecimal). The overflow row expects the NetBIOS address
  // instead of any of these.
  for (std::uint8_t i = 1; i <= 17; ++i) seventeen.push_back(i);
  const std::string nul_serial = Padded("SER", 20, '\0');
  // 38 white-space digits decode to 19 zero bytes; "3z" then shifts byte 19 to "0"
  // before the "z" abandons the attempt, and the raw copy stops at the tab at once.
  const std::string probe_serial = "\t" + std::string(37, ' ') + "3z";
  const std::vector<std::uint8_t> probe_descriptor =
      testing::StorageDescriptor("P", "R", probe_serial.c_str());
  // Without a disk answer the hashed text starts at the adapter text, with no separators before
  // it; with one, all three separators appear even around empty texts. In the NUL row the text is
  // 20+1+40+1+8+1+12+4 = 87 bytes long.
  const Row rows[] = {
      {"no adapter, no disk", {}, "1a2b3c4d5e6f#QMT", "1a2b3c4d5e6f", ""},
      {"table adapter, no disk",
       {{0x5e}, 0, false, "", "", ""},
       "001a2b3c4d5e#QMT",
       "001a2b3c4d5e",
       ""},
      {"NetBIOS when the table is empty",
       {{}, 0x5f, false, "", "", ""},
       "001a2b3c4d5f#QMT",
       "001a2b3c4d5f",
       ""},
      {"NetBIOS when the table overflows",
       {seventeen, 0x5f, false, "", "", ""},
       "001a2b3c4d5f#QMT",
       "001a2b3c4d5f",
       ""},
      {"disk and adapter",
       {{0x5e}, 0, true, "WD-123", "WDC WD10", "01.01A01"},
       "WD-123#WDC WD10#01.01A01#001a2b3c4d5e#QMT",
       "001a2b3c4d5e",
       "WD-123"},
      {"an empty model keeps its separators",
       {{0x5e}, 0, true, "SER", "", "REV"},
       "SER##REV#001a2b3c4d5e#QMT",
       "001a2b3c4d5e",
       "SER"},
      {"NUL bytes of the disk texts count",
       {{0x5e}, 0, true, "SER", "M", "R", '\0'},
       nul_serial + "#" + Padded("M", 40, '\0') + "#" + Padded("R", 8, '\0') +
           "#001a2b3c4d5e#QMT",
       "001a2b3c4d5e",
       nul_serial},
      {"a storage serial emptied by the raw copy, byte 19 left alphanumeric",
       {{}, 0, false, "", "", "", ' ', probe_descriptor},
       "#P#R#1a2b3c4d5e6f#QMT",
       "1a2b3c4d5e6f",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    Install(facts, r.hardware);
    const Id id = GenerateFresh(facts);
    EXPECT_EQ(id, Md5Of(r.hardware_text));
    // The record holds the digest of the adapter text alone, without the tag, and 16 zero bytes in
    // place of a digest when the serial is empty.
    EXPECT_EQ(facts.FileBytes(kCommonStore), V2Record(id, r.adapter_text, r.serial));
    // Without a store the same hardware derives the same value again.
    ScriptedMachineFacts again;
    Install(again, r.hardware);
    EXPECT_EQ(GenerateFresh(again), id);
  }
}

// The steps depend on their order, since each one meets the record left by those before it. One
// matching digest, adapter or serial, is enough to keep the identifier.
TEST(MachineIdTest, KeepsTheIdentifierWhileTheAdapterOrTheDiskStays) {
  ScriptedMachineFacts facts;
  auto set = [&](std::uint8_t adapter, const std::string& serial) {
    Install(facts, {{adapter}, 0, true, serial, "Model", "Rev"});
  };
  set(0x01, "DISK1");
  const Id first = GenerateFresh(facts);
  EXPECT_EQ(first, Md5Of("DISK1#Model#Rev#001a2b3c4d01#QMT"));
  const Bytes record = facts.FileBytes(kCommonStore);

  set(0x02, "DISK1");  // adapter replaced
  EXPECT_EQ(GenerateFresh(facts), first);
  EXPECT_EQ(facts.FileBytes(kCommonStore), record);  // an accepted record stays

  set(0x01, "DISK2");  // disk replaced; the record still names adapter 01
  // This works only because the previous step did not rewrite the record: had it taken on adapter
  // 02, the pair 01 and DISK2 would match neither digest.
  EXPECT_EQ(GenerateFresh(facts), first);
  EXPECT_EQ(facts.FileBytes(kCommonStore), record);

  set(0x02, "DISK2");  // both replaced
  // The record still names 01 and DISK1, so nothing matches; a new identifier is derived and
  // replaces it.
  const Id second = GenerateFresh(facts);
  EXPECT_EQ(second, Md5Of("DISK2#Model#Rev#001a2b3c4d02#QMT"));
  EXPECT_EQ(facts.FileBytes(kCommonStore), V2Record(second, "001a2b3c4d02", "DISK2"));
}

TEST(MachineIdTest, RewritesAVersion1RecordWithTheCurrentDigests) {
  Id stored;
  // A pattern that is not the digest of this hardware, so getting it back shows that it came from
  // the store.
  stored.fill(0x42);
  ScriptedMachineFacts facts;
  facts.PutFile(kCommonStore, V1Record(stored));
  Install(facts, {{0x5e}, 0, true, "SER", "M", "R"});
  EXPECT_EQ(GenerateFresh(facts), stored);
  EXPECT_EQ(facts.FileBytes(kCommonStore), V2Record(stored, "001a2b3c4d5e", "SER"));
}

TEST(MachineIdTest, ServesTheCachedIdentifierWithoutProbingAgain) {
  ScriptedMachineFacts facts;
  Install(facts, {{0x5e}, 0, true, "SER", "M", "R"});
  CQMTSeqIDGen generator;
  const Id first = Generate(facts, generator);
  Install(facts, {{0x77}, 0, true, "OTHER", "M", "R"});
  facts.PutFile(kCommonStore, {1, 2, 3});
  // Counted after the hardware and the store have changed, so that only the next generation could
  // raise it.
  const int calls = facts.CallCount();
  EXPECT_EQ(Generate(facts, generator), first);
  EXPECT_EQ(facts.CallCount(), calls);

  Id cached{};
  EXPECT_TRUE(generator.GetCachedId(cached.data()));
  EXPECT_EQ(cached, first);
  CQMTSeqIDGen empty;
  // A marker that shows a failed cache read leaves the caller's buffer alone.
  cached.fill(0x99);
  EXPECT_FALSE(empty.GetCachedId(cached.data()));
  EXPECT_EQ(cached[0], 0x99);
}

TEST(MachineIdTest, StillIdentifiesWhenNoStoreCanBeWritten) {
  ScriptedMachineFacts facts;
  // Both the common and the per-user folder are blocked, so no record can be kept; generation must
  // still succeed, as it ignores the result of the write.
  facts.MakeReadOnly(L"C:\\ProgramData\\Tarvo\\Common");
  facts.MakeReadOnly(L"C:\\Users\\tester\\AppData\\Roaming\\Tarvo\\Common");
  Install(facts, {{0x5e}, 0, false, "", "", ""});
  CQMTSeqIDGen generator;
  const Id id = Generate(facts, generator);
  EXPECT_EQ(id, Md5Of("001a2b3c4d5e#QMT"));
  EXPECT_TRUE(facts.Files().empty());
  EXPECT_EQ(Generate(facts, generator), id);  // from the cache
  EXPECT_EQ(GenerateFresh(facts), id);        // and derived again by the next one
}

// The only test of the process-wide generator: it keeps its first identifier.
TEST(MachineIdTest, ProcessWideTextIsTheLowercaseHexOfTheFirstIdentifier) {
  // Null is refused before the process-wide generator is constructed, so this call does not use up
  // the first identification.
  EXPECT_FALSE(GetMachineId(nullptr));
  ScriptedMachineFacts facts;
  Install(facts, {{0x5e}, 0, false, "", "", ""});
  ScopedFactsOverride use(facts);
  const Id expected = Md5Of("001a2b3c4d5e#QMT");
  // Round 0 derives the identifier; round 1 must repeat it from the cache although the adapter and
  // the disk have changed in between.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(GetMachineIdText(), 1);
    EXPECT_EQ(std::string(MachineIdText), testing::Hex(expected.data(), expected.size()));
    EXPECT_EQ(std::strlen(MachineIdText), 32u);
    Id id{};
    EXPECT_TRUE(GetMachineId(id.data()));
    EXPECT_EQ(id, expected);
    Install(facts, {{0x77}, 0, true, "NEW", "M", "R"});  // never seen again
  }
}

}  // namespace
}  // namespace tarvo
