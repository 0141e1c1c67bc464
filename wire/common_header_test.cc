/*
 * Checks how request headers are filled through HostFactsCache, how often the cache asks its
 * sources, and how a dotted version is packed. Each test of the cache scripts a
 * ScriptedMachineFacts, hands it to a fresh HostFactsCache, and makes PacketHeaders records, whose
 * constructor runs the population under test. Several tests make more than one record from the
 * same cache and compare the values sent with the number of scripted calls, since what is cached
 * and what is asked again differs by entry. The facts are declared before the cache because the
 * cache keeps a pointer to them and must be destroyed first.
 */
#include "wire/common_header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "wire/message_codec.h"
#include "platform/machine_facts_scripted.h"
#include "wire/wire_testing.h"

namespace tarvo {
namespace {

using platform::ScriptedMachineFacts;
using testing::FixedMachineId;
using testing::kTestMachineId;
using Call = ScriptedMachineFacts::Call;

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps the shift from giving a negative index for 0x80 and above
  // where char is signed: 0x81 yields the digits 8 and 1.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Encoded(const CommonHeader& header) {
  std::string out;
  // A failed encoding marks the test as failed but does not stop it, so the caller still compares
  // whatever was produced.
  EXPECT_TRUE(EncodeMessage(header, &out));
  return out;
}

TEST(CommonHeaderTest, PopulatesEveryFieldInOrder) {
  ScriptedMachineFacts facts;
  facts.SetOsVersion({10, 0, 2});
  facts.SetWow64Value(1);
  HostFactsCache cache(facts, FixedMachineId());
  PacketHeaders headers(8, 7, "abc", cache);
  // The expected bytes are protobuf tags and values in rising field number: 08 08 is field 1
  // holding 8, and 22 20 opens field 4 with a length of 32. The version 0x0100000000000001 becomes
  // the varint 81, seven times 80, then 01, because its bit 56 falls in the ninth group of seven
  // bits. Zero values are present too, as in 58 00, so a population that left them unset would
  // fail here.
  EXPECT_EQ(Hex(Encoded(headers.request_header)),
            "08 08 10 01 18 01 22 20 " + Hex(kTestMachineId) +
                " 28 81 80 80 80 80 80 80 80 01 32 03 61 62 63 38 07 40 00 48 0a 50 00 58 00 "
                "60 40");
  EXPECT_FALSE(headers.reply_header.has_command());
}

// A failed identification still sends 32 bytes (all zero) and is not retried.
TEST(CommonHeaderTest, MachineIdIsAlways32BytesAndFetchedOnce) {
  struct Row {
    const char* what;
    std::string written;  // the 32 bytes the source writes
  };
  // The third row passes the length 6 explicitly, since a string built from the bare literal would
  // end at its first zero byte; 26 more letters bring it to 32.
  const Row rows[] = {
      {"identified", kTestMachineId},
      {"identification failed", std::string(32, '\0')},
      {"zero bytes inside the text are sent too", std::string("ab\0\0cd", 6) + std::string(26, 'e')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    std::atomic<int> calls{0};
    HostFactsCache cache(facts, [&](char* text) {
      ++calls;
      r.written.copy(text, 32);
    });
    for (int i = 0; i < 3; ++i) {
      PacketHeaders headers(0, 0, "", cache);
      EXPECT_EQ(headers.request_header.machine_id(), r.written);
    }
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(CommonHeaderTest, KeepsTheFirstNonzeroClientId) {
  ScriptedMachineFacts facts;
  HostFactsCache cache(facts, FixedMachineId());
  // The leading 0 must not claim the slot, or the 7 after it would be ignored. Once 7 is held,
  // neither the 9 nor the final 0 replaces it.
  const std::uint32_t supplied[] = {0, 7, 9, 0};
  const std::uint32_t sent[] = {0, 7, 7, 7};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("population " + std::to_string(i));
    PacketHeaders headers(8, supplied[i], "", cache);
    EXPECT_EQ(headers.request_header.client_id(), sent[i]);
  }
}

TEST(CommonHeaderTest, AsksTheOsVersionWithTheExtendedThenTheBasicStructure) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> failing_sizes;
    int calls;
    bool answered;
  };
  const Row rows[] = {
      {"both structures answer", {}, 1, true},
      {"only the basic structure answers", {284}, 2, true},
      {"only the extended structure answers", {276}, 1, true},
      {"neither answers", {284, 276}, 2, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    facts.SetOsVersion({5, 2, 2});
    for (std::uint32_t size : r.failing_sizes) facts.SetVersionExFails(size);
    // 77 matches no scripted answer, so finding it afterwards proves that a failed query wrote
    // nothing.
    std::uint32_t major = 77, minor = 77;
    EXPECT_EQ(GetOsVersion(facts, &major, &minor), r.answered);
    // Counted before the cache below is populated, because that population puts its own queries to
    // the same facts.
    EXPECT_EQ(facts.CallCount(Call::kGetVersionEx), r.calls);
    EXPECT_EQ(major, r.answered ? 5u : 77u);  // untouched on failure
    EXPECT_EQ(minor, r.answered ? 2u : 77u);

    HostFactsCache cache(facts, FixedMachineId());
    PacketHeaders headers(0, 0, "", cache);
    EXPECT_EQ(headers.request_header.os_major(), r.answered ? 5u : kUnknownOsVersion);
    EXPECT_EQ(headers.request_header.os_minor(), r.answered ? 2u : kUnknownOsVersion);
  }
}

TEST(CommonHeaderTest, AsksTheOsVersionAgainUntilItAnswersThenNeverAgain) {
  ScriptedMachineFacts facts;
  facts.FailCall(Call::kGetVersionEx, 0, 4);  // both structures, two populations
  HostFactsCache cache(facts, FixedMachineId());
  struct Step {
    bool known;
    int calls_so_far;
  };
  // Two failed populations cost two calls each, giving 2 and then 4. The fifth call, with the
  // extended structure, succeeds, so the basic one is not tried and the count stays at 5 for the
  // last population.
  const Step steps[] = {{false, 2}, {false, 4}, {true, 5}, {true, 5}};
  for (const Step& s : steps) {
    PacketHeaders headers(0, 0, "", cache);
    EXPECT_EQ(headers.request_header.os_major(), s.known ? 6u : kUnknownOsVersion);
    EXPECT_EQ(headers.request_header.os_minor(), s.known ? 1u : kUnknownOsVersion);
    EXPECT_EQ(facts.CallCount(Call::kGetVersionEx), s.calls_so_far);
  }
}

TEST(CommonHeaderTest, OsBitsAre64OnlyWhenWow64ReportsExactlyOne) {
  enum class Script { kValue, kMissing, kFails };
  struct Row {
    const char* what;
    Script script;
    std::int32_t reported;
    std::uint32_t bits;
  };
  // The missing and failing rows still script the value 1, so their 32 bits can come only from the
  // failure and not from the reported number.
  const Row rows[] = {
      {"WOW64", Script::kValue, 1, 64},
      {"not WOW64", Script::kValue, 0, 32},
      {"an answer other than 1", Script::kValue, 2, 32},
      {"IsWow64Process missing", Script::kMissing, 1, 32},
      {"IsWow64Process fails", Script::kFails, 1, 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedMachineFacts facts;
    facts.SetWow64Value(r.reported);
    if (r.script == Script::kMissing) facts.SetWow64Missing();
    if (r.script == Script::kFails) facts.SetWow64Fails();
    HostFactsCache cache(facts, FixedMachineId());
    for (int i = 0; i < 2; ++i) {
      PacketHeaders headers(0, 0, "", cache);
      EXPECT_EQ(headers.request_header.os_bits(), r.bits);
      EXPECT_EQ(headers.request_header.os_reserved(), 0u);
    }
    // Unlike the OS version, a missing or failed answer here is final: the second population
    // reuses the 32 bits without asking again.
    EXPECT_EQ(facts.CallCount(Call::kIsWow64Process), 1);
  }
}

TEST(CommonHeaderTest, PacksDottedVersions) {
  struct Row {
    const char* text;
    std::uint64_t packed;
  };
  // In the masked row, 256 keeps only its low 8 bits and becomes 0, 257 becomes 1, 65536 loses its
  // bit 16 and becomes 0, and 7 fits its 32 bits unchanged.
  const Row rows[] = {
      {"1.0.0.1", 0x0100000000000001u},
      {"2.3.4.5", 0x0203000400000005u},
      {"255.255.65535.4294967295", 0xFFFFFFFFFFFFFFFFu},
      {"256.257.65536.7", 0x0001000000000007u},  // each part masked to its width
      {"1.2", 0x0102000000000000u},              // missing parts are 0
      {"1.2.3.4.5", 0x0102000300000004u},        // a fifth part is not read
      {"3..4", 0x0300000000000000u},             // stops at the empty part
      {"", 0},
      {nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text == nullptr ? "(null)" : r.text);
    EXPECT_EQ(PackProtocolVersion(r.text), r.packed);
  }
}

// Many threads make their first headers at once. Each must see the whole identifier
// (never one still being written), the sources must be asked once, and all must agree
// on one client identifier among those supplied.
TEST(CommonHeaderTest, RacingFirstPopulationsAgree) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  ScriptedMachineFacts facts;
  facts.SetWow64Value(1);
  std::atomic<int> id_calls{0};
  HostFactsCache cache(facts, [&](char* text) {
    ++id_calls;
    for (std::size_t i = 0; i < kMachineIdFieldBytes; ++i) {
      text[i] = kTestMachineId[i];
      std::this_thread::yield();  // widen the window in which a reader could see a part
    }
  });

  // Holds the threads back until they have all been created, so that their first populations
  // overlap instead of finding a cache already filled by an earlier thread.
  std::atomic<bool> go{false};
  // Sized before any thread starts, so the outer vector never reallocates and each thread appends
  // only to its own element without a lock.
  std::vector<std::vector<CommonHeader>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // Identifiers run from 1 to 16 and are never 0, so the very first population already has a
        // candidate to store.
        PacketHeaders headers(8, static_cast<std::uint32_t>(t + 1), "", cache);
        seen[static_cast<std::size_t>(t)].push_back(headers.request_header);
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(id_calls.load(), 1);
  EXPECT_EQ(facts.CallCount(Call::kGetVersionEx), 1);
  EXPECT_EQ(facts.CallCount(Call::kIsWow64Process), 1);
  // Any header could serve as the reference, as the loop below requires all 320 of them to carry
  // the same identifier.
  const std::uint32_t winner = seen[0][0].client_id();
  EXPECT_GE(winner, 1u);
  EXPECT_LE(winner, static_cast<std::uint32_t>(kThreads));
  for (const auto& per_thread : seen) {
    for (const CommonHeader& h : per_thread) {
      ASSERT_EQ(h.machine_id(), kTestMachineId);
      ASSERT_EQ(h.client_id(), winner);
      ASSERT_EQ(h.os_major(), 6u);
      ASSERT_EQ(h.os_bits(), 64u);
      ASSERT_EQ(h.protocol_version(), 0x0100000000000001u);
    }
  }
}

}  // namespace
}  // namespace tarvo
