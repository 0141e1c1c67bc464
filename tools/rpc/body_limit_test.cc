#include "tools/rpc/body_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/machine_facts_scripted.h"
#include "rpc/call.h"
#include "rpc/reply_check.h"
#include "rpc/request_wire.h"

namespace tarvo::tools {
namespace {

// The library's request at its longest for what the tool cannot know: an OS that
// does not tell its version, a five-byte sequence number, an echo text as long as
// tarvo-service's. Installed before the first request of the process, since the
// host facts are read once.
void UseWorstCaseMachine() {
  // The override stays in force, and reachable, until the process ends.
  struct WorstCase {
    platform::ScriptedMachineFacts facts;
    std::optional<platform::ScopedFactsOverride> in_force;
    WorstCase() {
      facts.SetVersionExFails(276);
      facts.SetVersionExFails(284);
      in_force.emplace(facts);
    }
  };
  static WorstCase worst_case;
}

// The bytes the library puts on the wire for a request of `body_bytes` to `server`,
// built by the library's own code; more than kMaxPacketBytes is its result 13.
std::size_t WireBytes(const std::string& server, std::size_t body_bytes, bool proxy_form) {
  UseWorstCaseMachine();
  PendingRequest request;
  request.client_id = 0xFFFFFFFFu;
  request.address_text = AddressText(*PrepareCall(server.c_str(), 0));
  StreamSequence.store(0xFFFFFF00u);
  EXPECT_TRUE(BuildStreamRequest(&request, 0xFFFFFFFFu, 1, std::string(body_bytes, 'b'),
                                 std::string(kEchoTextBytes, 'e'), proxy_form));
  return request.wire.size();
}

// The stated largest body fits, one byte more does not.
void ExpectExactBound(const std::string& server, bool proxy_form) {
  SCOPED_TRACE("server \"" + server + "\" (" + std::to_string(server.size()) + " bytes)" +
               (proxy_form ? " through a proxy" : " direct") +
               (kCompiledReplyVerifyKeySet ? ", requests with a reply nonce" : ""));
  const std::size_t stated = LargestBodyBytes(server, 0xFFFFFFFFu, 0xFFFFFFFFu, proxy_form);
  ASSERT_GT(stated, 0u);
  EXPECT_LE(WireBytes(server, stated, proxy_form), kMaxPacketBytes);
  EXPECT_GT(WireBytes(server, stated + 1, proxy_form), kMaxPacketBytes);
}

// Every name length up to the longest DNS name: the head's length changes with the
// name and with the decimal digits of Content-Length, the envelope in steps of its
// block, so each length can land on another side of a step.
TEST(BodyLimit, StatedBoundIsTheLibrarysForEveryNameLength) {
  for (bool proxy_form : {false, true}) {
    for (std::size_t length = 1; length <= kLongestServerText; ++length) {
      ExpectExactBound(std::string(length, 'n'), proxy_form);
      if (HasFatalFailure()) return;
    }
  }
}

// Server texts that the library writes into the head otherwise than as they are given.
TEST(BodyLimit, StatedBoundIsTheLibrarysForAddressTexts) {
  const char* const servers[] = {
      "192.0.2.1", "::1",     "[::1]",     "2001:db8::1",   "[2001:db8::1]", "fe80::1%25eth0",
      "[::1]:81",  "name:81", "name:8080", "Name.Example.", "http://name",   "name/path",
      "name?q",    "name#f",  "user@name", "%41",
  };
  for (bool proxy_form : {false, true}) {
    for (const char* server : servers) ExpectExactBound(server, proxy_form);
  }
}

// The usage text's bound holds for every server text it covers.
TEST(BodyLimit, BoundForAnyCallIsTheSmallest) {
  const std::size_t any = LargestBodyBytesForAnyCall();
  for (bool proxy_form : {false, true}) {
    for (std::size_t length = 1; length <= kLongestServerText; ++length) {
      EXPECT_LE(any,
                LargestBodyBytes(std::string(length, 'n'), 0xFFFFFFFFu, 0xFFFFFFFFu, proxy_form))
          << length;
    }
  }
  EXPECT_EQ(any,
            LargestBodyBytes(std::string(kLongestServerText, 'n'), 0xFFFFFFFFu, 0xFFFFFFFFu, true));
}

}  // namespace
}  // namespace tarvo::tools
