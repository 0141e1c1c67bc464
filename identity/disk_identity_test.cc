/*
 * Checks the disk identity readers against byte blocks built in memory and scripted devices, down
 * to the opens and requests they make. The text decoders are tested first, since they need no
 * device. The other tests fill a ScriptedMachineFacts with drives or SCSI ports, install it as an
 * override because the readers take no facts argument, run one method, and then inspect the texts
 * and the recorded calls. Devices and replies have to be set up before the method runs, and a path
 * that was not added acts as a drive or port whose open fails.
 */
#include "identity/disk_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "identity/identity_testing.h"
#include "platform/machine_facts_scripted.h"

namespace tarvo {
namespace {

using platform::DeviceAccess;
using platform::ScopedFactsOverride;
using platform::ScriptedMachineFacts;
using testing::AddSmartDrive;
using testing::DrivePath;
using testing::IdentifyBlock;
using testing::ScsiPath;
using testing::SmartReply;
using testing::SmartVersion;
using testing::StorageDescriptor;
using Call = ScriptedMachineFacts::Call;

// The length is passed explicitly because building a string from the bare literal would stop at
// its first NUL, and many rows here depend on NULs inside or at the end.
std::string Bytes(const char* text, std::size_t n) { return std::string(text, n); }

// Words 10 to 19 hold the serial, so the decoder sees 20 bytes. "ABC" with a NUL filler must come
// back as 20 bytes, three letters and 17 NULs, while the same text with a space filler would
// shrink to three.
TEST(IdentifyWordsToTextTest, PutsTheHighByteFirstAndDropsOnlyTrailingSpaces) {
  struct Row {
    const char* what;
    std::string serial;  // as it lies in the words, filled out with `filler`
    char filler;
    std::string text;
  };
  const Row rows[] = {
      {"spaces after", "WD-WCC4N1234567", ' ', "WD-WCC4N1234567"},
      {"leading spaces stay", "     S1DVNX0K", ' ', "     S1DVNX0K"},
      {"trailing NULs stay", "ABC", '\0',
       Bytes("ABC\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20)},
      {"a trailing tab stays", "AB\t", ' ', "AB\t"},
      {"all spaces", "", ' ', ""},
      {"odd length: the last word's low byte is the filler", "12345", ' ', "12345"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<std::uint8_t> block = IdentifyBlock(r.serial, "", "", r.filler);
    EXPECT_EQ(IdentifyWordsToText(block.data(), 10, 19), r.text);
  }
  // The same function serves the other two fields: words 27 to 46 are the 40-byte model and words
  // 23 to 26 the 8-byte revision. Both texts are shorter than their field, so the padding has to
  // be trimmed away.
  const std::vector<std::uint8_t> block = IdentifyBlock("", "Samsung SSD 860", "RVT0");
  EXPECT_EQ(IdentifyWordsToText(block.data(), 27, 46), "Samsung SSD 860");
  EXPECT_EQ(IdentifyWordsToText(block.data(), 23, 26), "RVT0");
}

// Runs DescriptorFieldToText on a descriptor holding `field` (no NUL added) right at
// its end, so the scan has to stop at the descriptor's end or at the field's NUL. The
// 8 bytes before it are printable letters: an offset of 0 read as a text would give
// "QQQQQQQQ...", never the empty text of an absent field.
struct Decoded {
  // Read up to the first NUL, so bytes left behind it show up in `work` alone.
  std::string text;
  std::vector<std::uint8_t> work;  // all 256 bytes
  // True when the 64 bytes after the work area kept their fill value, which means nothing was
  // written past the area.
  bool guard_intact;
};

// The default offset of 8 points at the field just behind the eight filler letters. A 5-byte field
// therefore makes a 13-byte descriptor whose text starts at 8.
Decoded DecodeField(const std::string& field, bool swap, std::int32_t offset = 8) {
  std::vector<std::uint8_t> descriptor(8 + field.size(), 'Q');
  std::copy(field.begin(), field.end(), descriptor.begin() + 8);
  // The work area and its guard share one allocation, so an overrun of up to 64 bytes lands in
  // memory the test owns and can examine. The first 256 bytes are then zeroed, as the function
  // requires of its caller.
  std::vector<std::uint8_t> area(kDescriptorWorkBytes + 64, 0xEE);
  std::fill(area.begin(), area.begin() + kDescriptorWorkBytes, 0);
  std::uint8_t* text = DescriptorFieldToText(descriptor.data(), descriptor.size(), offset,
                                             swap, area.data());
  Decoded d;
  d.text = reinterpret_cast<const char*>(text);
  d.work.assign(area.begin(), area.begin() + kDescriptorWorkBytes);
  d.guard_intact = std::all_of(area.begin() + kDescriptorWorkBytes, area.end(),
                               [](std::uint8_t b) { return b == 0xEE; });
  return d;
}

TEST(DescriptorFieldToTextTest, DecodesHexCopiesRawSwapsPairsAndTrims) {
  struct Row {
    const char* what;
    std::string field;
    bool swap;
    std::string text;
  };
  // The first row decodes to two spaces, "AB1" and a NUL. Exchanging pairs turns "AB" into "BA"
  // and trades the "1" with the NUL, so the text ends after "BA" once trimmed. In "2 41" the space
  // acts as 0, giving byte 0x20 and then "A", and the trim removes the 0x20. In "410042" the swap
  // puts the decoded zero in front of the "A", hence the empty text. The control character row
  // splits its literal because C and D would otherwise be read as part of the hex escape.
  const Row rows[] = {
      {"hex serial, odd count: the last byte goes behind the NUL",
       Bytes("2020414231\0", 11), true, "BA"},
      {"hex serial unswapped", Bytes("2020414231\0", 11), false, "AB1"},
      {"hex in either case", Bytes("4a4B\0", 5), false, "JK"},
      {"white space counts as a zero digit", Bytes("2 41\0", 5), false, "A"},
      {"a lone trailing digit is dropped", Bytes("41424\0", 6), false, "AB"},
      {"a decoded zero ends the text", Bytes("410042\0", 7), false, "A"},
      {"a decoded zero still counts for the swap", Bytes("410042\0", 7), true, ""},
      {"hex giving a non-printable byte is copied raw and swapped",
       Bytes("ABCD1234\0", 9), true, "BADC2143"},
      {"hex giving a control byte is copied raw", Bytes("0141\0", 5), false, "0141"},
      {"not hex: raw copy", Bytes("WD-WMC1T\0", 9), false, "WD-WMC1T"},
      {"not hex: raw copy swapped", Bytes("WD-WMC1T\0", 9), true, "DWW-CMT1"},
      {"a control character empties a raw copy",
       Bytes("AB\x01"
             "CD\0",
             6),
       false, ""},
      {"surrounding white space goes", Bytes("  Z9 Y  \0", 9), false, "Z9 Y"},
      {"only white space stays as it is", Bytes("  \0", 3), false, ""},
      {"empty", Bytes("\0", 1), true, ""},
      {"no NUL before the descriptor ends", "WXYZ", false, "WXYZ"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Decoded d = DecodeField(r.field, r.swap);
    EXPECT_EQ(d.text, r.text);
    EXPECT_TRUE(d.guard_intact);
  }
  // The odd swap moved the "1" to just behind the NUL, and the trim left it there.
  const Decoded odd = DecodeField(Bytes("2020414231\0", 11), true);
  // Index 5 is where the swap of bytes 4 and 5 put the "1". The storage query looks at bytes
  // behind the NUL, so these leftovers are part of the behavior to preserve.
  EXPECT_EQ(odd.work[5], '1');
}

TEST(DescriptorFieldToTextTest, GivesEmptyTextForAbsentOrOutsideOffsets) {
  // 0x80000000 becomes the most negative 32-bit value, which must be refused by its sign before it
  // is used as an index. Offset 13 is the first one outside the descriptor, so 13 and 14 pin the
  // boundary.
  for (std::int32_t offset :
       {0, -1, static_cast<std::int32_t>(0x80000000u), 13, 14, 1000}) {
    SCOPED_TRACE(offset);
    // The descriptor is 13 bytes long: offset 13 and beyond lie outside it.
    const Decoded d = DecodeField(Bytes("ABCD\0", 5), false, offset);
    EXPECT_EQ(d.text, "");
    // `d.text` comes from the returned pointer and this byte from the caller's area, so together
    // they show that the work area itself holds the empty text.
    EXPECT_EQ(d.work[0], 0);
  }
}

// The area has room for 255 characters and a NUL. With the swap, 255 is odd, so the last pair is
// character 254 and the NUL; exchanging them ends the text at 254 characters.
TEST(DescriptorFieldToTextTest, CutsLongTextsAtTheWorkAreaEnd) {
  std::string hex;
  // 600 digits decode to 300 letters "A", so the cut has to apply to the decoded bytes as well as
  // to raw copies.
  for (int i = 0; i < 300; ++i) hex += "41";
  struct Row {
    const char* what;
    std::string field;
    bool swap;
    std::size_t length;
  };
  const Row rows[] = {
      {"raw", std::string(300, 'X'), false, 255},
      {"raw swapped: the odd cut count drops one", std::string(300, 'X'), true, 254},
      {"hex", hex, false, 255},
      {"hex swapped", hex, true, 254},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Decoded d = DecodeField(r.field + '\0', r.swap);
    EXPECT_EQ(d.text.size(), r.length);
    EXPECT_TRUE(d.guard_intact);
  }
}

// The texts a method found, or "-" when it found none.
struct Found {
  bool ok;
  std::string serial, model, revision;
};

// Takes any of the readers with the three-output signature, so that each test can aim at one
// method or at the whole chain. The override lasts for this call, and the caller's `facts` keeps
// the recorded calls for inspection afterwards.
template <typename Method>
Found RunMethod(ScriptedMachineFacts& facts, Method method) {
  ScopedFactsOverride use(facts);
  // The dashes are a marker no scripted disk returns. If one is still there after a failed call,
  // that output was not written.
  Found f{false, "-", "-", "-"};
  f.ok = method(&f.serial, &f.model, &f.revision);
  return f;
}

// A SCSI port whose targets answer with `serials` (empty: that target fails).
void AddScsiPort(ScriptedMachineFacts& facts, int port, const std::string& target0,
                 const std::string& target1) {
  facts.AddDevice(ScsiPath(port));
  facts.SetDeviceHandler(
      ScsiPath(port), testing::kScsiMiniportCode,
      [target0, target1](const std::vector<std::uint8_t>& request, std::uint32_t,
                         std::vector<std::uint8_t>* reply) {
        // The drive number is byte 12 of the SMART request, which follows a 28-byte header here,
        // hence index 40. Using at() makes a request that is too short throw instead of reading
        // out of bounds.
        const std::string& serial = request.at(40) == 0 ? target0 : target1;
        if (serial.empty()) return false;
        // A miniport reply carries the header first and the SMART output behind it, so the
        // request's own 28 header bytes are echoed before the data is appended.
        reply->assign(request.begin(), request.begin() + 28);
        const std::vector<std::uint8_t> out =
            SmartReply(IdentifyBlock(serial, "Scsi Disk", "2"));
        reply->insert(reply->end(), out.begin(), out.end());
        return true;
      });
}

// A null serial, product or revision stands for a descriptor without an offset for that text. The
// serial comes first here but last in StorageDescriptor, so take care when changing the argument
// order.
void AddStorageDrive(ScriptedMachineFacts& facts, int drive, const char* serial,
                     const char* product = "Virtual Disk", const char* revision = "1.0") {
  facts.AddDevice(DrivePath(drive));
  facts.SetDeviceReply(DrivePath(drive), testing::kStorageQueryCode,
                       {true, StorageDescriptor(product, revision, serial)});
}

// Each source carries a different serial, so the text that comes back tells which method won.
// Methods 1 and 4 both give "SMART" and are told apart by the rows: with a device map of 0 method
// 1 passes the drive over, and the answer can then come from method 4.
TEST(DiskIdentityTest, TriesTheMethodsInOrder) {
  struct Row {
    const char* what;
    bool smart;     // drive 0 has a device map, so method 1 reads it
    bool combined;  // drive 0 answers SMART identify (methods 1 and 4)
    bool scsi;
    bool storage;
    std::string serial;  // "-": no method succeeds
  };
  const Row rows[] = {
      {"all answer", true, true, true, true, "SMART"},
      {"no device map", false, true, true, true, "MINIPORT"},
      {"no SCSI port either", false, true, false, true, "QUER"},
      {"only the bare SMART request", false, true, false, false, "SMART"},
      {"nothing answers", false, false, false, false, "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    // Drive 0 exists in every row, so in the last one it opens but answers no request. That covers
    // failing device calls, not just failing opens.
    facts.AddDevice(DrivePath(0));
    // The device map travels in the version reply, so `smart` has an effect only when `combined`
    // is set too.
    if (r.combined)
      AddSmartDrive(facts, 0, IdentifyBlock("SMART", "Disk", "1"), r.smart ? 1 : 0);
    if (r.scsi) AddScsiPort(facts, 0, "MINIPORT", "");
    if (r.storage) AddStorageDrive(facts, 0, "UQRE");  // pairs swapped: QUER
    const Found f = RunMethod(facts, GetDiskIdentity);
    EXPECT_EQ(f.ok, r.serial != "-");
    EXPECT_EQ(f.serial, r.serial);
    // Methods that opened the drive and then gave up must have closed it as well, so this covers
    // the failed attempts before the winner.
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
}

TEST(DiskIdentityTest, AsksNoDeviceOutsideTheNtFamily) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "Windows 9x" : "version unknown");
    ScriptedMachineFacts facts;
    // This drive would answer if asked, so a failure can come only from the check of the Windows
    // version.
    AddSmartDrive(facts, 0, IdentifyBlock("S", "M", "R"));
    if (variant == 0) {
      facts.SetOsVersion({4, 10, 1});
    } else {
      facts.SetVersionExFails(276);
    }
    const Found f = RunMethod(facts, GetDiskIdentity);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.serial, "-");
    // A false result alone would also fit a reader that tried the devices and failed. The count
    // shows that the version is checked before the first open.
    EXPECT_EQ(facts.CallCount(Call::kOpenDevice), 0);
  }
}

TEST(DiskIdentityTest, SmartSkipsAbsentDrivesAndTakesTheFirstThatAnswers) {
  ScriptedMachineFacts facts;
  AddSmartDrive(facts, 1, IdentifyBlock("  SER1", "Model One", "FW1"));
  // Drive 2 would answer too, but the search has to stop at drive 1, which the count of two opens
  // below confirms.
  AddSmartDrive(facts, 2, IdentifyBlock("SER2", "Model Two", "FW2"));
  const Found f = RunMethod(facts, ReadDiskBySmart);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.serial, "  SER1");
  EXPECT_EQ(f.model, "Model One");
  EXPECT_EQ(f.revision, "FW1");
  const auto opens = facts.DeviceOpens();
  ASSERT_EQ(opens.size(), 2u);  // drive 0 failed to open, drive 1 answered
  EXPECT_EQ(opens[1].path, DrivePath(1));
  EXPECT_EQ(opens[1].access, DeviceAccess::kReadWrite);
  EXPECT_EQ(opens[1].share, platform::kShareRead | platform::kShareWrite);
  EXPECT_EQ(facts.OpenHandleCount(), 0);
}

// The rows follow one rule: the packet command is used when bit 4 plus the drive number is set in
// the map. Drive 2 looks at bit 6, so 0x40 gives 0xA1, while 0xBF, with every bit but that one,
// gives 0xEC. For drive 5 the bit would be number 9, outside the byte, so even 0xFF gives 0xEC.
TEST(DiskIdentityTest, SmartChoosesThePacketCommandByTheDeviceMap) {
  struct Row {
    int drive;
    std::uint8_t map;
    std::uint8_t command;
  };
  const Row rows[] = {{0, 0x01, 0xEC}, {0, 0x10, 0xA1}, {1, 0x20, 0xA1}, {2, 0x40, 0xA1},
                      {2, 0xBF, 0xEC}, {3, 0x80, 0xA1}, {5, 0xFF, 0xEC}};
  for (const Row& r : rows) {
    SCOPED_TRACE("drive " + std::to_string(r.drive) + " map " + std::to_string(r.map));
    ScriptedMachineFacts facts;
    AddSmartDrive(facts, r.drive, IdentifyBlock("S", "M", "R"), r.map);
    EXPECT_TRUE(RunMethod(facts, ReadDiskBySmart).ok);
    const auto requests = facts.DeviceRequests();
    // One version request and one identify request. The version has to come first because its
    // device map decides the command of the second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, testing::kSmartGetVersionCode);
    EXPECT_EQ(requests[0].reply_size, 24u);
    const ScriptedMachineFacts::DeviceRequest& identify = requests[1];
    EXPECT_EQ(identify.code, testing::kSmartRcvDriveDataCode);
    EXPECT_EQ(identify.reply_size, 528u);
    // The request sent is 32 bytes, one less than kSmartRequestBytes. Comparing the whole vector
    // also proves that the bytes not set below stay zero.
    std::vector<std::uint8_t> expected(32, 0);
    expected[1] = 0x02;  // buffer size 512
    expected[5] = 1;     // sector count
    // Bit 4 of the drive/head register selects the second drive of a pair, so odd drive numbers
    // give 0xB0 and even ones 0xA0.
    expected[9] = (r.drive & 1) != 0 ? 0xB0 : 0xA0;
    expected[10] = r.command;
    expected[12] = static_cast<std::uint8_t>(r.drive);
    EXPECT_EQ(identify.request, expected);
  }
}

// Tests both sides of the limit: a reply of 46 bytes is refused although the call succeeded, and
// 47 is enough.
TEST(DiskIdentityTest, SmartWantsMoreThan46ReturnedBytes) {
  for (std::uint32_t returned : {46u, 47u}) {
    SCOPED_TRACE(returned);
    ScriptedMachineFacts facts;
    // This supplies the version reply with its device map; the identify reply is set separately
    // below so that its length can vary.
    AddSmartDrive(facts, 0, {});
    facts.SetDeviceReply(DrivePath(0), testing::kSmartRcvDriveDataCode,
                         {true, SmartReply(IdentifyBlock("S", "M", "R"), returned)});
    EXPECT_EQ(RunMethod(facts, ReadDiskBySmart).ok, returned == 47);
  }
}

TEST(DiskIdentityTest, SendSmartIdentifyRefusesMissingPieces) {
  ScriptedMachineFacts facts;
  ScopedFactsOverride use(facts);
  std::uint8_t request[kSmartRequestBytes] = {};
  std::uint8_t reply[kSmartReplyBytes] = {};
  std::uint32_t returned = 0;
  EXPECT_FALSE(SendSmartIdentify(platform::kInvalidDeviceHandle, 0, 0xEC, request, reply,
                                 &returned));
  // The handle 7 belongs to no scripted device. It only has to differ from the invalid handle, so
  // that the missing pointer is what causes the refusal.
  EXPECT_FALSE(SendSmartIdentify(7, 0, 0xEC, nullptr, reply, &returned));
  EXPECT_FALSE(SendSmartIdentify(7, 0, 0xEC, request, nullptr, &returned));
  EXPECT_FALSE(SendSmartIdentify(7, 0, 0xEC, request, reply, nullptr));
  // The arguments are checked before the device is touched, so none of the four calls may reach
  // it.
  EXPECT_EQ(facts.CallCount(Call::kDeviceIoControl), 0);
}

// The loop over targets does not stop at a success. Target 1 overwrites what target 0 gave, but a
// failing target 1 leaves target 0's texts in place, as the "only target 0" row shows.
TEST(DiskIdentityTest, MiniportAsksBothTargetsAndTheLaterWins) {
  struct Row {
    const char* what;
    std::string target0, target1, serial;
  };
  const Row rows[] = {
      {"both answer", "T0", "T1", "T1"},
      {"only target 0", "T0", "", "T0"},
      {"only target 1", "", "T1", "T1"},
      {"neither", "", "", "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    // Port 3 is the one port that opens, so both recorded requests belong to it and ports 0 to 2
    // show that failed opens are skipped.
    AddScsiPort(facts, 3, r.target0, r.target1);
    const Found f = RunMethod(facts, ReadDiskByScsiMiniport);
    EXPECT_EQ(f.ok, r.serial != "-");
    EXPECT_EQ(f.serial, r.serial);
    const auto requests = facts.DeviceRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
      const std::vector<std::uint8_t>& q = requests[t].request;
      // 60 bytes are the 28-byte header and a 32-byte SMART request. The reply buffer of 557 is
      // the same header and 529 bytes of data, the figure the header's length field at offset 24
      // has to carry.
      ASSERT_EQ(q.size(), 60u);
      EXPECT_EQ(requests[t].reply_size, 557u);
      EXPECT_EQ(std::vector<std::uint8_t>(q.begin(), q.begin() + 4), testing::Le32(28));
      EXPECT_EQ(std::string(q.begin() + 4, q.begin() + 12), "SCSIDISK");
      EXPECT_EQ(std::vector<std::uint8_t>(q.begin() + 12, q.begin() + 16),
                testing::Le32(10000));
      EXPECT_EQ(std::vector<std::uint8_t>(q.begin() + 16, q.begin() + 20),
                testing::Le32(0x1B0501));
      EXPECT_EQ(std::vector<std::uint8_t>(q.begin() + 24, q.begin() + 28),
                testing::Le32(529));
      // Offsets inside the SMART request are shifted by the 28-byte header: the command at 10 is
      // found at 38, and the drive number at 12 is found at 40, where it names the target.
      EXPECT_EQ(q[38], 0xEC);
      EXPECT_EQ(q[40], t);
    }
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
}

// The model's second character is the low byte of word 27, and a zero there means the target gave
// no usable data, even though its call succeeded. The NUL filler matters: padding with spaces
// would make that byte non-zero. The handler ignores the target number, so both targets are turned
// down.
TEST(DiskIdentityTest, MiniportSkipsATargetWithoutTheModelsSecondCharacter) {
  ScriptedMachineFacts facts;
  facts.AddDevice(ScsiPath(0));
  facts.SetDeviceHandler(ScsiPath(0), testing::kScsiMiniportCode,
                         [](const std::vector<std::uint8_t>& request, std::uint32_t,
                            std::vector<std::uint8_t>* reply) {
                           reply->assign(request.begin(), request.begin() + 28);
                           // Model "X" then NUL: the low byte of word 27 is zero.
                           const auto out =
                               SmartReply(IdentifyBlock("SER", "X", "R", '\0'));
                           reply->insert(reply->end(), out.begin(), out.end());
                           return true;
                         });
  EXPECT_FALSE(RunMethod(facts, ReadDiskByScsiMiniport).ok);
}

// A serial is accepted when the first byte or byte 19 of its work area is alphanumeric, and byte
// 19 is looked at even if the text ends before it. This is why a drive can be accepted with an
// empty serial. The serial is pair-swapped, as "ABCD" giving "BADC" shows, while model and
// revision are expected in their stored order.
TEST(DiskIdentityTest, StorageQueryAcceptsByByteZeroOrByte19OfTheSerial) {
  struct Row {
    const char* what;
    const char* serial;  // null: no serial offset
    bool accepted;
    std::string text;
    const char* product = "Virtual Disk";  // null: no product offset
    const char* revision = "1.0";          // null: no revision offset
  };
  const Row rows[] = {
      {"alphanumeric start", "ABCD1234", true, "BADC2143"},
      {"hex serial", "2020414231", true, "BA"},
      {"punctuation start", "-.-.", false, ""},
      {"no serial", nullptr, false, ""},
      // Raw copy: 19 characters, "Z" at 19, then a control byte empties the text
      // but leaves the copied bytes behind it.
      {"empty text with an alphanumeric byte 19", "-------------------Z\x01", true, ""},
      {"no product and no revision: empty texts", "ABCD", true, "BADC", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    AddStorageDrive(facts, 4, r.serial, r.product, r.revision);
    const Found f = RunMethod(facts, ReadDiskByStorageQuery);
    EXPECT_EQ(f.ok, r.accepted);
    if (r.accepted) {
      EXPECT_EQ(f.serial, r.text);
      EXPECT_EQ(f.model, r.product != nullptr ? r.product : "");
      EXPECT_EQ(f.revision, r.revision != nullptr ? r.revision : "");
    }
    const auto opens = facts.DeviceOpens();
    // An accepted drive 4 ends the search after drives 0 to 4, which is 16 - 11 = 5 opens. A
    // rejected one lets it run through all 16.
    ASSERT_EQ(opens.size(), 16u - (r.accepted ? 11u : 0u));
    EXPECT_EQ(opens[4].access, DeviceAccess::kQueryOnly);
    EXPECT_EQ(opens[4].share, platform::kShareRead | platform::kShareWrite);
    const auto requests = facts.DeviceRequests();
    ASSERT_EQ(requests.size(), 1u);
    // All zeros is a complete storage property query: property 0 is the device descriptor and
    // query type 0 the standard query.
    EXPECT_EQ(requests[0].request, std::vector<std::uint8_t>(12, 0));
    EXPECT_EQ(requests[0].reply_size, 2048u);
    EXPECT_EQ(facts.OpenHandleCount(), 0);
  }
}

TEST(DiskIdentityTest, StorageQueryReadsNoTextOutsideTheReply) {
  ScriptedMachineFacts facts;
  facts.AddDevice(DrivePath(0));
  std::vector<std::uint8_t> descriptor = StorageDescriptor("P", "R", "SERIAL");
  // The serial's text runs from two bytes before the reply's end to the end; the
  // model's offset lies past the 2048-byte reply.
  descriptor.resize(2048, 'Q');
  const std::vector<std::uint8_t> last = testing::Le32(2046);
  const std::vector<std::uint8_t> outside = testing::Le32(2048);
  // The descriptor keeps the serial's offset at byte 24 and the product's at byte 16. The
  // revision's offset is left alone, so its "R" shows that one bad offset does not spoil the other
  // texts.
  std::copy(last.begin(), last.end(), descriptor.begin() + 24);
  std::copy(outside.begin(), outside.end(), descriptor.begin() + 16);
  facts.SetDeviceReply(DrivePath(0), testing::kStorageQueryCode, {true, descriptor});
  const Found f = RunMethod(facts, ReadDiskByStorageQuery);
  EXPECT_TRUE(f.ok);
  // The text is bytes 2046 and 2047, with no NUL after them, so the scan has to stop at the
  // reply's end. The two letters are equal, so the pair swap does not show.
  EXPECT_EQ(f.serial, "QQ");
  EXPECT_EQ(f.model, "");
  EXPECT_EQ(f.revision, "R");
}

// The device map is 0, which would make ReadDiskBySmart pass this drive over. This method accepts
// it, so it is reachable for drives that report no map.
TEST(DiskIdentityTest, CombinedSendsTheBareRequestWithDeleteSharing) {
  ScriptedMachineFacts facts;
  AddSmartDrive(facts, 6, IdentifyBlock("SER6", "Six", "R6"), 0);
  const Found f = RunMethod(facts, ReadDiskBySmartCombined);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.serial, "SER6");
  const auto opens = facts.DeviceOpens();
  ASSERT_EQ(opens.size(), 7u);
  EXPECT_EQ(opens[6].share,
            platform::kShareRead | platform::kShareWrite | platform::kShareDelete);
  const auto requests = facts.DeviceRequests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::uint8_t> expected(33, 0);
  // The command is the one byte set. Buffer size, sector count and drive number stay zero even for
  // drive 6, unlike in the request SendSmartIdentify builds, and all 33 bytes are sent.
  expected[10] = 0xEC;
  EXPECT_EQ(requests[1].request, expected);
  EXPECT_EQ(requests[1].reply_size, 545u);
}

// The identify reply is good and the version data names a drive, so the failed status of the
// version call is the single reason for refusal. The handle count then checks that this early exit
// still closes the drive.
TEST(DiskIdentityTest, CombinedNeedsTheVersionCallToSucceed) {
  ScriptedMachineFacts facts;
  facts.AddDevice(DrivePath(0));
  facts.SetDeviceReply(DrivePath(0), testing::kSmartGetVersionCode,
                       {false, SmartVersion(1)});
  facts.SetDeviceReply(DrivePath(0), testing::kSmartRcvDriveDataCode,
                       {true, SmartReply(IdentifyBlock("S", "M", "R"))});
  EXPECT_FALSE(RunMethod(facts, ReadDiskBySmartCombined).ok);
  EXPECT_EQ(facts.OpenHandleCount(), 0);
}

}  // namespace
}  // namespace tarvo
