/*
 * Checks the choice of the machine identifier's network address against scripted platform facts
 * instead of the real machine. A case fills a ScriptedMachineFacts with adapters, registry entries
 * or NetBIOS answers, puts it in force with a ScopedFactsOverride, and only then calls the
 * function under test. The scripted addresses differ in their last byte, so the address that comes
 * back tells which adapter won. Afterwards the same facts object is asked for its call counts, its
 * log, and the libraries and registry keys still open, which is why it has to outlive the
 * override.
 */
#include "identity/adapter_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "identity/identity_testing.h"
#include "platform/machine_facts_scripted.h"

namespace tarvo {
namespace {

using platform::ScopedFactsOverride;
using platform::ScriptedMachineFacts;
using testing::Address;
using testing::SetConnection;
using Call = ScriptedMachineFacts::Call;

// One adapter of a table, with its connection entry (media < 0: no entry at all).
struct Nic {
  // Also names the registry connection entry, which is how a table record and its rank find each
  // other.
  std::string name;
  std::uint8_t last_byte;  // of the address; 0 gives an all-zero address
  // The interface type of the record: 6 is Ethernet, 23 PPP, and 71 stands for a type that may
  // start the choice but never replace it.
  std::uint32_t type;
  // The MediaSubType value: 1 ranks as wired, 2 as wireless, others as 3.
  int media;
  // The PnpInstanceID text, whose start tells PCI from other buses. It is ignored when media is
  // negative, since then no entry is written.
  const char* pnp;
};

// Fills both sources the table walk consults: the adapter table, in the order of `nics`, and one
// connection entry per adapter with a non-negative media.
void Install(ScriptedMachineFacts& facts, const std::vector<Nic>& nics) {
  std::vector<ScriptedMachineFacts::Adapter> table;
  for (const Nic& n : nics) {
    ScriptedMachineFacts::Adapter a;
    a.name = n.name;
    if (n.last_byte != 0) a.address = Address(n.last_byte);
    a.type = n.type;
    table.push_back(a);
    if (n.media >= 0) SetConnection(facts, n.name, n.media, n.pnp);
  }
  facts.SetAdapters(table);
}

// The override ends with this function, so callers inspect counts and log after the walk is over.
// The buffer starts zeroed, as GetAdapterAddressFromTable requires; a failing walk must therefore
// hand back NoAddress().
std::array<std::uint8_t, 6> TableChoice(ScriptedMachineFacts& facts, bool* found) {
  ScopedFactsOverride use(facts);
  std::array<std::uint8_t, 6> address{};
  *found = GetAdapterAddressFromTable(address.data());
  return address;
}

std::array<std::uint8_t, 6> NoAddress() { return {}; }

constexpr const char* kPci = "PCI\\VEN_8086&DEV_10D3";
constexpr const char* kUsb = "USB\\VID_0B95&PID_1790";

// Ranks follow from media and bus: wired PCI 0, wireless 1, wired USB 2, no entry 3.
TEST(AdapterTableTest, StartsWithTheFirstRecordAndTakesOnlyBetterEthernetOrPpp) {
  struct Row {
    const char* what;
    std::vector<Nic> nics;
    std::uint8_t chosen;
  };
  // In the last row the ranks are 3, 2, 1, 2, 0, 1. The choice moves from {A} to {B} to {C}, stays
  // at {D} because 2 is not below 1, moves to {E}, and stays at {F}, giving address 5.
  const Row rows[] = {
      {"a lone wireless adapter of another type", {{"{A}", 1, 71, 2, kPci}}, 1},
      {"USB wired first, PCI wired second",
       {{"{A}", 1, 6, 1, kUsb}, {"{B}", 2, 6, 1, kPci}},
       2},
      {"PCI wired first stays before wireless Ethernet",
       {{"{A}", 1, 6, 1, kPci}, {"{B}", 2, 6, 2, kPci}},
       1},
      {"equal rank: the earlier stays",
       {{"{A}", 1, 6, 1, kUsb}, {"{B}", 2, 6, 1, kUsb}},
       1},
      {"a better rank of another type never replaces",
       {{"{A}", 1, 6, -1, nullptr}, {"{B}", 2, 71, 1, kPci}},
       1},
      {"PPP with a better rank replaces",
       {{"{A}", 1, 71, -1, nullptr}, {"{B}", 2, 23, 1, kPci}},
       2},
      {"a zero address is no choice: the next record starts",
       {{"{A}", 0, 6, 1, kPci}, {"{B}", 2, 71, -1, nullptr}},
       2},
      {"the rank of the first record counts though its type does not",
       {{"{A}", 1, 71, 1, kPci}, {"{B}", 2, 6, 1, kPci}},
       1},
      {"the PCI test is case-sensitive",
       {{"{A}", 1, 6, 1, kUsb}, {"{B}", 2, 6, 1, "pci\\x"}},
       1},
      {"missing entries rank 3 and still start",
       {{"{A}", 1, 6, -1, nullptr}, {"{B}", 2, 6, 0, kPci}},
       1},
      {"each strictly better rank moves the choice",
       {{"{A}", 1, 6, -1, nullptr},
        {"{B}", 2, 6, 1, kUsb},
        {"{C}", 3, 6, 2, kUsb},
        {"{D}", 4, 6, 1, kUsb},
        {"{E}", 5, 6, 1, kPci},
        {"{F}", 6, 6, 2, kPci}},
       5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    Install(facts, r.nics);
    bool found = false;
    EXPECT_EQ(TableChoice(facts, &found), Address(r.chosen));
    EXPECT_TRUE(found);
    // The library and every registry key opened for ranking must be released again, whichever
    // record won.
    EXPECT_EQ(facts.LoadedLibraryCount(), 0);
    EXPECT_EQ(facts.OpenRegistryKeyCount(), 0);
  }
}

// Records may lie at any spacing and in either memory order, so the walk has to use each record's
// link and not step by a fixed size.
TEST(AdapterTableTest, FollowsTheLinksWhateverTheRecordSpacing) {
  const std::vector<Nic> nics = {
      {"{A}", 1, 6, 1, kUsb}, {"{B}", 2, 6, 1, kPci}, {"{C}", 3, 6, 2, kPci}};
  for (std::uint32_t stride : {640u, 648u}) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE("stride " + std::to_string(stride) + (reversed ? " reversed" : ""));
      ScriptedMachineFacts facts;
      Install(facts, nics);
      facts.SetAdapterRecordStride(stride);
      facts.SetAdapterRecordsReversed(reversed);
      bool found = false;
      EXPECT_EQ(TableChoice(facts, &found), Address(2));
      // Every record was ranked, in list order.
      std::vector<std::string> subkeys;
      // The address alone can't prove the order: {B} has the best rank and wins from either end.
      // The log shows in which order the connection keys were visited.
      for (const std::string& line : facts.Log()) {
        if (line.find("\\connection") != std::string::npos) subkeys.push_back(line);
      }
      // Stops the test here on a wrong count, since the lines below index three elements. Three
      // also means that the first record is ranked although it starts as the choice.
      ASSERT_EQ(subkeys.size(), 3u);
      // The adapter was installed as "{A}", but key names appear in the log in lower case.
      EXPECT_NE(subkeys[0].find("{a}"), std::string::npos);
      EXPECT_NE(subkeys[1].find("{b}"), std::string::npos);
      EXPECT_NE(subkeys[2].find("{c}"), std::string::npos);
    }
  }
}

TEST(AdapterTableTest, YieldsNothingWhenTheTableDoesNotFitOneCall) {
  struct Row {
    std::size_t adapters;
    std::uint32_t stride;
    bool found;
  };
  // The limit is in bytes, not adapters: 16 * 648 = 10368 just fits, 17 * 640 = 10880 does not,
  // and 17 * 420 = 7140 fits despite the seventeenth adapter.
  const Row rows[] = {{16, 648, true}, {17, 640, false}, {17, 420, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.adapters) + " adapters, " + std::to_string(r.stride));
    ScriptedMachineFacts facts;
    std::vector<ScriptedMachineFacts::Adapter> table(r.adapters);
    for (std::size_t i = 0; i < table.size(); ++i) {
      table[i].name = "{" + std::to_string(i) + "}";
      // Counting from 1 keeps every address non-zero. No adapter has a connection entry, so all
      // rank 3 and the first one, address 1, stays chosen.
      table[i].address = Address(static_cast<std::uint8_t>(i + 1));
    }
    facts.SetAdapters(table);
    facts.SetAdapterRecordStride(r.stride);
    bool found = false;
    const auto address = TableChoice(facts, &found);
    EXPECT_EQ(found, r.found);
    EXPECT_EQ(address, r.found ? Address(1) : NoAddress());
    EXPECT_EQ(facts.CallCount(Call::kCallGetAdaptersInfo), 1);  // never a second try
    EXPECT_EQ(facts.LoadedLibraryCount(), 0);
  }
}

TEST(AdapterTableTest, LoadsTheLibraryOnlyByItsFullSystemPath) {
  struct Row {
    const char* what;
    std::wstring system_directory;
    std::wstring loaded;  // empty: no load is attempted
  };
  // "\iphlpapi.dll" adds 13 characters. With 3 + 243 = 246 before it the path has 259, which with
  // its NUL fills 260; one more character no longer fits.
  const Row rows[] = {
      {"usual", L"C:\\Windows\\system32", L"C:\\Windows\\system32\\iphlpapi.dll"},
      {"trailing backslash", L"C:\\", L"C:\\iphlpapi.dll"},
      {"no system directory", L"", L""},
      {"259 characters fit", L"C:\\" + std::wstring(243, L'd'),
       L"C:\\" + std::wstring(243, L'd') + L"\\iphlpapi.dll"},
      {"260 characters would be cut", L"C:\\" + std::wstring(244, L'd'), L""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    facts.SetSystemDirectory(r.system_directory);
    Install(facts, {{"{A}", 1, 6, -1, nullptr}});
    bool found = false;
    TableChoice(facts, &found);
    EXPECT_EQ(found, !r.loaded.empty());
    // A path that can't be built must lead to no load at all, not to a load by bare name, for
    // which Windows would search other directories.
    EXPECT_EQ(facts.CallCount(Call::kLoadLibrary), r.loaded.empty() ? 0 : 1);
    EXPECT_EQ(facts.LoadedLibraryCount(), 0);
  }
}

// Both failures happen after the library was loaded, where an early return could easily leave it
// loaded.
TEST(AdapterTableTest, FreesTheLibraryWhenTheTableCannotBeHad) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "GetAdaptersInfo missing" : "table call fails");
    ScriptedMachineFacts facts;
    Install(facts, {{"{A}", 1, 6, 0, kPci}});
    if (variant == 0) {
      facts.SetGetAdaptersInfoMissing();
    } else {
      facts.FailCall(Call::kCallGetAdaptersInfo);
    }
    bool found = true;
    EXPECT_EQ(TableChoice(facts, &found), NoAddress());
    EXPECT_FALSE(found);
    // Shows that the load did take place, so the zero count below means freed and not never
    // loaded.
    EXPECT_EQ(facts.CallCount(Call::kLoadLibrary), 1);
    EXPECT_EQ(facts.LoadedLibraryCount(), 0);
  }
}

TEST(AdapterRankTest, RanksByMediaSubTypeAndBus) {
  struct Row {
    const char* what;
    int media;
    const char* pnp;
    int rank;
  };
  const std::string pnp_259(258, 'P');  // with its NUL: 259 bytes, the room given
  const std::string pnp_260(259, 'P');
  const Row rows[] = {
      {"wired on PCI", 1, kPci, 0},
      {"wireless", 2, kPci, 1},
      {"wired on USB", 1, kUsb, 2},
      {"wired, lowercase pci", 1, "pci\\ven", 2},
      {"other media", 0, kPci, 3},
      {"no MediaSubType", -1, kPci, 3},
      {"no PnpInstanceID, even wireless", 2, nullptr, 3},
      {"PnpInstanceID fills the room", 2, pnp_259.c_str(), 1},
      {"PnpInstanceID one byte too long", 2, pnp_260.c_str(), 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    const std::string key = std::string(testing::kNetworkKey) + "\\{A}\\Connection";
    // Creates the key even when a row sets no value, so a missing value is tested apart from a
    // missing key.
    facts.AddRegistryKey(key);
    // The values are written by separate calls, a negative media or null text leaving its value
    // out, so that a row can lack either one.
    if (r.media >= 0) SetConnection(facts, "{A}", r.media, nullptr);
    if (r.pnp != nullptr) SetConnection(facts, "{A}", -1, r.pnp);
    ScopedFactsOverride use(facts);
    EXPECT_EQ(GetAdapterRank("{A}"), r.rank);
    EXPECT_EQ(facts.OpenRegistryKeyCount(), 0);
  }
}

TEST(AdapterRankTest, RanksWorstForUnreadableEntries) {
  struct Row {
    const char* what;
    int setup;
  };
  // Apart from the one defect each setup describes a wired PCI adapter or part of one, so
  // overlooking the defect would tend to give a rank better than 3.
  const Row rows[] = {{"MediaSubType longer than 4 bytes", 0},
                      {"no connection key", 1},
                      {"no network key", 2},
                      {"a query fails", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    const std::string key = std::string(testing::kNetworkKey) + "\\{A}\\Connection";
    if (r.setup == 0) {
      SetConnection(facts, "{A}", -1, kPci);
      // The first four bytes alone would read as 1, wired; the value must be refused for its
      // length, not cut to fit.
      facts.SetRegistryValue(key, "MediaSubType", {1, 0, 0, 0, 0, 0, 0, 0});
    } else if (r.setup == 1) {
      // The network key exists here, but only with an entry for another adapter.
      SetConnection(facts, "{B}", 1, kPci);
    } else if (r.setup == 2) {
      facts.SetRegistryValue("System\\Other\\{A}\\Connection", "MediaSubType",
                             {1, 0, 0, 0});
    } else {
      SetConnection(facts, "{A}", 1, kPci);
      facts.FailCall(Call::kQueryRegistryValue, 1, 1);
    }
    ScopedFactsOverride use(facts);
    EXPECT_EQ(GetAdapterRank("{A}"), 3);
    EXPECT_EQ(facts.OpenRegistryKeyCount(), 0);
  }
}

TEST(AdapterRankTest, NeverLooksUpACutName) {
  // 248 characters and "\Connection" fill the 259 the subkey may have; one more
  // would cut the suffix and name some other key.
  for (std::size_t length : {248u, 249u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    ScriptedMachineFacts facts;
    SetConnection(facts, name, 1, kPci);
    // What a cut subkey would find, were it looked up.
    const std::string cut_key =
        std::string(testing::kNetworkKey) + "\\" + (name + "\\Connection").substr(0, 259);
    // At length 249 the cut subkey ends in "\Connectio". These values would give it rank 0, so a
    // lookup by the cut name would show. At 248 nothing is cut and this is the adapter's own key.
    facts.SetRegistryValue(cut_key, "MediaSubType", testing::Le32(1));
    facts.SetRegistryValue(cut_key, "PnpInstanceID", {'P', 'C', 'I', 0});
    ScopedFactsOverride use(facts);
    EXPECT_EQ(GetAdapterRank(name), length == 248 ? 0 : 3);
    const std::vector<std::string> log = facts.Log();
    const bool asked_subkey =
        std::any_of(log.begin(), log.end(), [](const std::string& l) {
          return l.find("OpenRegistryKey") != std::string::npos &&
                 l.find("\\nnn") != std::string::npos;
        });
    // Rank 3 could also come from a lookup that found nothing; the log proves that the too long
    // name was never asked for.
    EXPECT_EQ(asked_subkey, length == 248);
    EXPECT_EQ(facts.OpenRegistryKeyCount(), 0);
  }
}

TEST(AdapterNetbiosTest, TakesTheLastListedAdapterThatAnswers) {
  using Lana = ScriptedMachineFacts::NetbiosAdapter;
  // A non-zero reset or status result makes that step fail, even if the adapter has an address.
  auto answers = [](std::uint8_t last, std::uint8_t reset = 0, std::uint8_t status = 0) {
    Lana a;
    a.reset_result = reset;
    a.status_result = status;
    if (last != 0) a.address = Address(last);
    return a;
  };
  struct Row {
    const char* what;
    // The first of each pair is the adapter number; the position in the vector is the order of
    // listing.
    std::vector<std::pair<std::uint8_t, Lana>> lanas;
    std::uint8_t chosen;  // 0: none
  };
  // With numbers 3 and 1 listed in that order, the walk starts at number 1 and finds address 2;
  // going by the highest number would give 1.
  const Row rows[] = {
      {"last listed wins", {{0, answers(1)}, {1, answers(2)}, {2, answers(3)}}, 3},
      {"listed order, not numeric", {{3, answers(1)}, {1, answers(2)}}, 2},
      {"reset fails on the last", {{0, answers(1)}, {1, answers(2, 0x23)}}, 1},
      {"status fails on the last", {{0, answers(1)}, {1, answers(2, 0, 0x05)}}, 1},
      {"zero address on the last", {{0, answers(1)}, {1, answers(0)}}, 1},
      {"nothing answers", {{0, answers(0)}, {1, answers(2, 0x23)}}, 0},
      {"no adapters", {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    facts.SetNetbiosAdapters(r.lanas);
    ScopedFactsOverride use(facts);
    std::array<std::uint8_t, 6> address{};
    EXPECT_EQ(GetAdapterAddressFromNetbios(address.data()), r.chosen != 0);
    EXPECT_EQ(address, r.chosen != 0 ? Address(r.chosen) : NoAddress());
  }
}

TEST(AdapterNetbiosTest, StopsWhenTheEnumerationFails) {
  ScriptedMachineFacts facts;
  facts.SetNetbiosEnumResult(0x40);
  ScriptedMachineFacts::NetbiosAdapter lana;
  lana.address = Address(1);
  // This adapter would answer, so an empty result can only come from the failed enumeration.
  facts.SetNetbiosAdapters({{0, lana}});
  ScopedFactsOverride use(facts);
  std::array<std::uint8_t, 6> address{};
  EXPECT_FALSE(GetAdapterAddressFromNetbios(address.data()));
  // Command 0x37 is NCBENUM. As the sole log entry it shows that no reset or status request
  // followed.
  EXPECT_EQ(facts.Log(), std::vector<std::string>{"Netbios 0x37"});
}

}  // namespace
}  // namespace tarvo
