/*
 * Checks the conversion of native adapter lists into packed 640-byte seam records. Synthetic lists
 * built in a vector are converted and read back at literal byte offsets, so an error in the
 * converter's own offset table cannot hide itself. Damaged links and tight output sizes must be
 * refused without writing past the given size. The last test compares, record by record, what the
 * OS call returns directly with what it returns through the machine-facts backend.
 */
#include "platform/seam_layouts_windows.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine_facts.h"

// The adapter table as the seam carries it, from lists laid out by this build's own
// IP_ADAPTER_INFO (the 64-bit one in a 64-bit build) and from the OS's real table.
// The seam offsets are written out here as the identity code reads them.
namespace tarvo::platform::windows_internal {
namespace {

// Sixteen records take 16 * 640 = 10240 bytes and leave 128 spare; a seventeenth would need 10880,
// so sixteen is the limit the tests below rely on.
constexpr std::uint32_t kTableBytes = 10368;  // what the identity code hands the call

std::uint32_t GetLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Seam links hold just the low half of a 64-bit address, so expected links are computed with the
// same truncation.
std::uint32_t Low32(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu);
}

// The search for the terminator stops at `room`, so a field filled to its last byte does not run
// into the next one.
std::string TextAt(const std::uint8_t* at, std::size_t room) {
  const char* text = reinterpret_cast<const char*>(at);
  return std::string(text, strnlen(text, room));
}

// A native list of `count` records in a buffer of `slots` records; record i sits in
// slot `slot_of[i]` (later slots for later records) and has fields derived from i.
struct NativeList {
  // The records link to each other by address inside this vector, so it must not be resized once
  // the list is built, and a copied list would still link into the original.
  std::vector<IP_ADAPTER_INFO> slots;
  std::vector<std::size_t> slot_of;

  NativeList(std::size_t count, std::size_t slot_count) : slots(slot_count) {
    std::memset(slots.data(), 0, slots.size() * sizeof(IP_ADAPTER_INFO));
    // Three records in three slots use 0, 1, 2; in five slots they use 0, 2, 4. With spare slots,
    // `slot_count` must be at least 2 * count - 1, or the last index falls outside the vector.
    for (std::size_t i = 0; i < count; ++i) slot_of.push_back(slot_count > count ? 2 * i : i);
    for (std::size_t i = 0; i < count; ++i) {
      IP_ADAPTER_INFO& r = slots[slot_of[i]];
      r.Next = i + 1 < count ? &slots[slot_of[i + 1]] : nullptr;
      r.ComboIndex = static_cast<DWORD>(100 + i);
      std::snprintf(r.AdapterName, sizeof r.AdapterName, "{adapter-%zu}", i);
      std::snprintf(r.Description, sizeof r.Description, "Adapter number %zu", i);
      r.AddressLength = 6;
      // All eight bytes are set although the length says six, so the tests see whether the whole
      // field is copied. Record 0 gets 0x10 to 0x17, record 2 gets 0x30 to 0x37.
      for (int b = 0; b < 8; ++b) r.Address[b] = static_cast<BYTE>(0x10 * (i + 1) + b);
      r.Index = static_cast<DWORD>(7 + i);
      r.Type = i % 2 == 0 ? 6 : 71;
      r.DhcpEnabled = 1;
      // Deliberately not null, so that a zero in the seam record proves the pointer was dropped.
      r.CurrentIpAddress = &r.IpAddressList;
      std::snprintf(r.IpAddressList.IpAddress.String, 16, "10.0.0.%zu", i + 1);
      std::snprintf(r.IpAddressList.IpMask.String, 16, "255.255.255.0");
      r.IpAddressList.Context = static_cast<DWORD>(0xC0DE0000u + i);
      std::snprintf(r.GatewayList.IpAddress.String, 16, "10.0.0.254");
      r.HaveWins = 0;
      r.LeaseObtained = static_cast<time_t>(1000 + i);
      r.LeaseExpires = static_cast<time_t>(2000 + i);
    }
  }
  const void* data() const { return slots.data(); }
  std::size_t bytes() const { return slots.size() * sizeof(IP_ADAPTER_INFO); }
};

TEST(SeamAdapterTableTest, ConvertsEveryRecordFollowingTheLinks) {
  for (std::size_t slot_count : {3u, 5u}) {  // packed, and with a free slot between records
    SCOPED_TRACE("records in " + std::to_string(slot_count) + " slots");
    const NativeList list(3, slot_count);
    // The non-zero fill shows that zeros found later were written by the conversion and not left
    // over from the buffer.
    std::vector<std::uint8_t> out(kTableBytes, 0xEE);
    ASSERT_TRUE(ConvertAdapterTable(list.data(), list.bytes(), out.data(), kTableBytes));
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const std::uint8_t* r = out.data() + 640 * i;
      const std::uint32_t next = GetLe32(r);
      // Output records are adjacent even when the native ones have gaps: record 0 links to offset
      // 640, record 1 to 1280, and the last holds 0.
      EXPECT_EQ(next, i < 2 ? Low32(out.data()) + 640 * (i + 1) : 0u);
      EXPECT_EQ(GetLe32(r + 4), 100 + i);
      EXPECT_EQ(TextAt(r + 8, 260), "{adapter-" + std::to_string(i) + "}");
      EXPECT_EQ(TextAt(r + 268, 132), "Adapter number " + std::to_string(i));
      EXPECT_EQ(GetLe32(r + 400), 6u);
      for (int b = 0; b < 8; ++b) EXPECT_EQ(r[404 + b], 0x10 * (i + 1) + b) << b;
      EXPECT_EQ(GetLe32(r + 412), 7 + i);
      EXPECT_EQ(GetLe32(r + 416), i % 2 == 0 ? 6u : 71u);
      EXPECT_EQ(GetLe32(r + 420), 1u);
      EXPECT_EQ(GetLe32(r + 424), 0u);  // a pointer into the OS's buffer is not carried
      EXPECT_EQ(GetLe32(r + 428), 0u);
      EXPECT_EQ(TextAt(r + 432, 16), "10.0.0." + std::to_string(i + 1));
      EXPECT_EQ(TextAt(r + 448, 16), "255.255.255.0");
      EXPECT_EQ(GetLe32(r + 464), 0xC0DE0000u + i);
      EXPECT_EQ(TextAt(r + 472, 16), "10.0.0.254");
      EXPECT_EQ(GetLe32(r + 632), 1000 + i);
      EXPECT_EQ(GetLe32(r + 636), 2000 + i);
    }
  }
}

TEST(SeamAdapterTableTest, RefusesListsThatDoNotFitOrLeadAstray) {
  enum class Link { kAsBuilt, kBackToFirst, kToItself, kPastTheEnd };
  struct Row {
    const char* what;
    std::size_t records;
    Link last_link;
    std::uint32_t out_bytes;
    bool converted;
  } rows[] = {
      {"sixteen records in the identity code's buffer", 16, Link::kAsBuilt, kTableBytes, true},
      {"seventeen records", 17, Link::kAsBuilt, kTableBytes, false},
      {"one record in a buffer one byte short", 1, Link::kAsBuilt, 639, false},
      {"one record in exactly its size", 1, Link::kAsBuilt, 640, true},
      {"a list that loops back to its start", 3, Link::kBackToFirst, kTableBytes, false},
      {"a record linked to itself", 3, Link::kToItself, kTableBytes, false},
      {"a link past the end of the buffer", 3, Link::kPastTheEnd, kTableBytes, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NativeList list(row.records, row.records);
    // There are as many slots as records, so the last slot is also the last record, whose null
    // link each damaged case replaces.
    IP_ADAPTER_INFO& last = list.slots.back();
    if (row.last_link == Link::kBackToFirst) last.Next = &list.slots.front();
    if (row.last_link == Link::kToItself) last.Next = &last;
    // This address lies exactly `bytes()` past the start, so it passes the converter's check on
    // the link itself and is refused on the next round, where no whole record is left.
    if (row.last_link == Link::kPastTheEnd) last.Next = &last + 1;
    // The 64 extra bytes are a zeroed guard area beyond the size reported to the converter.
    std::vector<std::uint8_t> out(row.out_bytes + 64, 0);
    EXPECT_EQ(ConvertAdapterTable(list.data(), list.bytes(), out.data(), row.out_bytes),
              row.converted);
    // Nothing is written past the size the caller gave.
    for (std::size_t i = row.out_bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  }
}

TEST(SeamAdapterTableTest, TheOsTableFitsForAsManyAdaptersOnEitherBitness) {
  // The seam table of sixteen records: the OS's own buffer holds sixteen of its own
  // records and not seventeen, whatever their size.
  const std::size_t native = NativeAdapterTableBytes(kTableBytes);
  // In a 64-bit build, 10368 * 704 / 640 rounds down to 11404 bytes, which holds sixteen records
  // of 704; in a 32-bit build the size stays 10368, again sixteen.
  EXPECT_EQ(native / NativeAdapterRecordBytes(), kTableBytes / 640u);
  EXPECT_EQ(NativeAdapterRecordBytes(), sizeof(void*) == 8 ? 704u : 640u);
}

TEST(SeamAdapterTableTest, MatchesTheTableTheOsReturns) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
  // The full path makes the loader take the system folder's copy instead of searching for the
  // name.
  const std::wstring path = std::wstring(system) + L"\\iphlpapi.dll";
  LibraryHandle library = 0;
  ASSERT_TRUE(Facts().LoadLibrary(path, &library));
  ProcedureHandle procedure = 0;
  ASSERT_TRUE(Facts().FindProcedure(library, "GetAdaptersInfo", &procedure));
  const auto get_adapters_info = reinterpret_cast<DWORD(WINAPI*)(PIP_ADAPTER_INFO, PULONG)>(
      reinterpret_cast<void*>(procedure));

  // The direct call fills this vector with records that link to one another inside it, so they can
  // still be walked after the library is freed.
  std::vector<IP_ADAPTER_INFO> native(64);
  ULONG native_bytes = static_cast<ULONG>(native.size() * sizeof(IP_ADAPTER_INFO));
  const DWORD native_result = get_adapters_info(native.data(), &native_bytes);
  std::vector<std::uint8_t> seam(kTableBytes, 0);
  std::uint32_t size = kTableBytes;
  const bool converted = Facts().CallGetAdaptersInfo(procedure, seam.data(), &size);
  // Both calls go through `procedure`, which points into the library, so it can be released only
  // after the second one.
  Facts().FreeLibrary(library);
  // The direct call can fail simply because there are no adapters; the seam must then report
  // failure too, and there is nothing left to compare.
  if (native_result != ERROR_SUCCESS) {
    EXPECT_FALSE(converted);
    GTEST_SKIP() << "no adapter table on this machine (" << native_result << ")";
  }
  ASSERT_TRUE(converted);
  // Success is expected to leave the size as it was passed in, not reduced to the bytes used.
  EXPECT_EQ(size, kTableBytes);

  std::size_t count = 0;
  const std::uint8_t* r = seam.data();
  // Both lists advance in step: `r` turning null inside the loop means the seam list is shorter,
  // and `r` still set afterwards means it is longer.
  for (const IP_ADAPTER_INFO* a = native.data(); a != nullptr; a = a->Next, ++count) {
    SCOPED_TRACE(a->AdapterName);
    ASSERT_NE(r, nullptr) << "the seam table ends early";
    EXPECT_EQ(TextAt(r + 8, 260), a->AdapterName);
    EXPECT_EQ(GetLe32(r + 400), a->AddressLength);
    EXPECT_EQ(std::memcmp(r + 404, a->Address, 8), 0);
    EXPECT_EQ(GetLe32(r + 412), a->Index);
    EXPECT_EQ(GetLe32(r + 416), a->Type);
    EXPECT_EQ(TextAt(r + 432, 16), a->IpAddressList.IpAddress.String);
    std::printf("adapter %s type %u address %02x:%02x:%02x:%02x:%02x:%02x\n", a->AdapterName,
                a->Type, a->Address[0], a->Address[1], a->Address[2], a->Address[3], a->Address[4],
                a->Address[5]);
    const std::uint32_t next = GetLe32(r);
    // Subtracting the low half of the buffer's address turns a link into an offset, 640 for the
    // first one. Unsigned wraparound keeps this right even if the buffer crosses a 4 GiB boundary.
    r = next == 0 ? nullptr : seam.data() + (next - Low32(seam.data()));
  }
  EXPECT_EQ(r, nullptr) << "the seam table lists more records than the OS";
  EXPECT_GE(count, 1u);
}

}  // namespace
}  // namespace tarvo::platform::windows_internal
