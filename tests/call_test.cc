// End-to-end: the shipped library, loaded as a host loads it, against a scripted
// service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host.h"
#include "tests/library.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "wire/message_codec.h"
#include "wire/promotion.pb.h"

namespace tarvo::testing {
namespace {

using After = Action::After;

class CallTest : public HostTest {};

PromotionRequest DecodeAsk(const SeenRequest& r) {
  PromotionRequest ask;
  EXPECT_TRUE(
      DecodeMessage(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size(), &ask));
  return ask;
}

TEST_F(CallTest, DownloadAddressTravelsAsHelloThenRequest) {
  Peer peer(TestIp(41));
  ASSERT_TRUE(peer.ok());
  std::string text;
  ASSERT_EQ(Addr(peer.ip(), 2, 300, &text), 0);
  EXPECT_EQ(text, "http://dl.example/file");

  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  const SeenRequest& hello = seen[0];
  const SeenRequest& request = seen[1];
  ASSERT_TRUE(hello.packet_ok && request.packet_ok);
  EXPECT_EQ(peer.Connections(), 1);

  // The hello: command 0, an empty body block, no echo text yet; its head exactly so.
  EXPECT_EQ(hello.header.command(), 0u);
  EXPECT_EQ(hello.body_type, 0u);
  EXPECT_TRUE(hello.body.empty());
  EXPECT_EQ(hello.header.echo_text(), "");
  EXPECT_EQ(hello.packet.size(), 12u + static_cast<std::size_t>(hello.header.ByteSizeLong()));
  EXPECT_EQ(hello.head, "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: " +
                            std::to_string(hello.packet.size()) +
                            "\r\nContent-Type: application/octet-stream\r\nHost: " + TestIp(41) +
                            "\r\nKeep-Alive: timeout=600,max=1000\r\n\r\n");

  // The request: command 8, the kind as body type, the hello's echo text sent back.
  EXPECT_EQ(request.header.command(), 8u);
  EXPECT_EQ(request.body_type, 2u);
  EXPECT_EQ(request.header.echo_text(), "echo-1");
  EXPECT_EQ(request.header.sequence(), hello.header.sequence() + 1);
  EXPECT_EQ(request.header.machine_id().size(), 32u);
  EXPECT_EQ(request.header.header_kind(), 1u);
  EXPECT_EQ(request.header.protocol_version(), 0x0100000000000001u);
  // Only a 64-bit system runs a 64-bit host; a 32-bit one may run on either.
  if (sizeof(void*) == 8) {
    EXPECT_EQ(request.header.os_bits(), 64u);
  } else {
    EXPECT_TRUE(request.header.os_bits() == 32u || request.header.os_bits() == 64u)
        << request.header.os_bits();
  }
  const PromotionRequest ask = DecodeAsk(request);
  EXPECT_EQ(ask.category(), 4u);
  EXPECT_EQ(ask.kind(), 2u);
  EXPECT_TRUE(ask.has_number());
  EXPECT_EQ(ask.number(), 300u);
}

TEST_F(CallTest, DownloadAddressBodiesByKind) {
  Peer peer(TestIp(42));
  ASSERT_TRUE(peer.ok());
  struct Row {
    std::int32_t kind;
    std::uint32_t number;
    const char* text;  // for kinds 7 to 10
    bool has_number;
    const char* sent_text;  // null: no text field
    std::size_t sent_text_len;
  };
  const Row rows[] = {
      {1, 5, nullptr, false, nullptr, 0}, {2, 0, nullptr, true, nullptr, 0},
      {6, 9, nullptr, true, nullptr, 0},  {7, 0, "ignored", false, nullptr, 0},
      {8, 0, "x", false, "x\0", 2},       {8, 0, "", false, "\0", 1},
      {10, 0, "ab", false, "ab\0", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("kind " + std::to_string(r.kind));
    std::uint8_t buffer[64];
    std::uint32_t size = sizeof buffer;
    const std::int32_t rc =
        r.kind <= 6
            ? lib_.download_addr(3, peer.ip().c_str(), r.kind, r.number, 10000, buffer, &size)
            : lib_.download_addr_v2(3, peer.ip().c_str(), r.kind, r.text, 10000, buffer, &size);
    ASSERT_EQ(rc, 0);
    const SeenRequest last = peer.Requests().back();
    EXPECT_EQ(last.body_type, static_cast<std::uint32_t>(r.kind));
    const PromotionRequest ask = DecodeAsk(last);
    EXPECT_EQ(ask.kind(), static_cast<std::uint32_t>(r.kind));
    EXPECT_EQ(ask.has_number(), r.has_number);
    if (r.has_number) {
      EXPECT_EQ(ask.number(), r.number);
    }
    EXPECT_EQ(ask.has_text(), r.sent_text != nullptr);
    if (r.sent_text != nullptr) {
      EXPECT_EQ(ask.text(), std::string(r.sent_text, r.sent_text_len));
    }
  }
}

// A peer that answers download-address requests with `text`.
Peer::Handler AnswerWith(const std::string& text) {
  return [text](const SeenRequest& r) { return ServiceAnswer(r, "echo-1", text); };
}

TEST_F(CallTest, CopiesTheReplyIntoTheCallersBuffer) {
  const std::string text(25, 'a');
  Peer peer(TestIp(43), AnswerWith(text));
  ASSERT_TRUE(peer.ok());
  struct Row {
    const char* what;
    bool null_buffer;
    std::uint32_t size;
    std::int32_t rc;
    std::uint32_t size_after;
    std::string buffer_after;  // of the first 100 bytes
  };
  const std::string fill(100, '\x7f');
  const Row rows[] = {
      {"null buffer", true, 100, 1001, 25, fill},
      {"one byte short", false, 24, 1001, 25, fill},
      {"exact fit, no terminating zero", false, 25, 0, 25, text + fill.substr(25)},
      {"larger: zero filled", false, 100, 0, 25, text + std::string(75, '\0')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string buffer = fill;
    std::uint32_t size = r.size;
    EXPECT_EQ(lib_.download_addr(
                  1, peer.ip().c_str(), 1, 0, 10000,
                  r.null_buffer ? nullptr : reinterpret_cast<std::uint8_t*>(&buffer[0]), &size),
              r.rc);
    EXPECT_EQ(size, r.size_after);
    EXPECT_EQ(buffer, r.buffer_after);
  }
}

TEST_F(CallTest, EmptyReplyTextGivesSizeZero) {
  Peer peer(TestIp(44), AnswerWith(""));
  ASSERT_TRUE(peer.ok());
  std::uint32_t size = 50;
  EXPECT_EQ(lib_.download_addr(1, peer.ip().c_str(), 1, 0, 10000, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(CallTest, ReplyWithNonzeroStatusGivesEmptyText) {
  Peer peer(TestIp(45), [](const SeenRequest& r) {
    if (r.header.command() == 0) return ServiceAnswer(r);
    PromotionResponse answer;
    answer.set_category(4);
    answer.set_kind(1);
    answer.set_result(0);
    answer.set_download_addr("d");
    std::string body;
    EXPECT_TRUE(EncodeMessage(answer, &body));
    return Reply(HttpResponse(ReplyPacket(8, r.header.sequence(), 3, "", body, 1)));
  });
  ASSERT_TRUE(peer.ok());
  std::uint32_t size = 50;
  std::uint8_t buffer[50];
  EXPECT_EQ(lib_.download_addr(1, peer.ip().c_str(), 1, 0, 10000, buffer, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(CallTest, RefusesBadArgumentsWithoutConnecting) {
  Peer peer(TestIp(46));
  ASSERT_TRUE(peer.ok());
  const char* ip = peer.ip().c_str();
  std::uint8_t buffer[16];
  struct Row {
    const char* what;
    std::int32_t rc;
  };
  std::uint32_t size = 16;
  const Row rows[] = {
      {"kind 0", lib_.download_addr(1, ip, 0, 0, 1000, buffer, &size)},
      {"kind 7 to the first function", lib_.download_addr(1, ip, 7, 0, 1000, buffer, &size)},
      {"kind 6 to the second", lib_.download_addr_v2(1, ip, 6, "t", 1000, buffer, &size)},
      {"kind 11", lib_.download_addr_v2(1, ip, 11, "t", 1000, buffer, &size)},
      {"null buffer_size", lib_.download_addr(1, ip, 1, 0, 1000, buffer, nullptr)},
      {"null buffer_size, second", lib_.download_addr_v2(1, ip, 7, "t", 1000, buffer, nullptr)},
      {"null text for kind 8", lib_.download_addr_v2(1, ip, 8, nullptr, 1000, buffer, &size)},
      {"null body with a length", lib_.create_rpc(1, ip, 1, 1, nullptr, 4, nullptr, 1000, nullptr)},
  };
  for (const Row& r : rows) EXPECT_EQ(r.rc, 1000) << r.what;
  EXPECT_EQ(size, 16u);
  // A body that could never be sent is refused before anything is copied or sent.
  EXPECT_EQ(lib_.create_rpc(1, ip, 1, 1, buffer, kMaxPacketBytes + 1, nullptr, 1000, nullptr), 13);
  // So is a download-address text that makes the request body too large.
  const std::string huge(kMaxPacketBytes, 't');
  EXPECT_EQ(lib_.download_addr_v2(1, ip, 8, huge.c_str(), 1000, buffer, &size), 13);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_TRUE(peer.Requests().empty());
}

// The largest request is measured with its HTTP head. The service's echo text, sent
// back in the request's header, tunes its size byte by byte (the envelope grows in
// steps of 8).
TEST_F(CallTest, ARequestOfExactlyTheLargestPacketIsSentAndOneByteMoreIsNot) {
  std::atomic<std::size_t> echo_len{60};
  Peer peer(TestIp(58), [&echo_len](const SeenRequest& r) {
    if (r.header.command() == 0) return ServiceAnswer(r, std::string(echo_len, 'e'));
    return Reply(
        HttpResponse(ReplyPacket(r.header.command(), r.header.sequence(), 0, "", "ok", 5)));
  });
  ASSERT_TRUE(peer.ok());
  auto wire_size = [](const SeenRequest& r) { return r.head.size() + r.packet.size(); };
  // (n + 10) % 8 == 0: the envelope is n + 10 bytes, with no pad to absorb a change.
  const std::size_t probe_len = kMaxPacketBytes - 1998;
  ASSERT_EQ((probe_len + 10) % 8, 0u);
  Captured probe;
  ASSERT_EQ(Rpc(peer.ip(), std::string(probe_len, 'q'), &probe), 0);
  const std::size_t probe_wire = wire_size(peer.Requests().back());
  ASSERT_LT(probe_wire, kMaxPacketBytes);
  const std::size_t missing = kMaxPacketBytes - probe_wire;
  const std::string body(probe_len + missing / 8 * 8, 'q');
  echo_len = 60 + missing % 8;

  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), body, &got), 0);
  const SeenRequest largest = peer.Requests().back();
  EXPECT_EQ(wire_size(largest), std::size_t{kMaxPacketBytes});
  EXPECT_TRUE(largest.body_ok);
  EXPECT_EQ(largest.body, body);
  EXPECT_EQ(got.data, "ok");

  echo_len = echo_len + 1;
  const std::size_t seen_before = peer.Requests().size();
  EXPECT_EQ(Rpc(peer.ip(), body, &got), 13);
  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), seen_before + 1);  // the hello only
  EXPECT_EQ(seen.back().header.command(), 0u);
}

TEST_F(CallTest, CreateRpcHandsTheReplyToItsCallback) {
  Peer peer(TestIp(47));
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), std::string("he\0llo", 6), &got, 10000, 77, 0x18001), 0);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.command, 77u);
  EXPECT_EQ(got.body_type, 0x8001u);  // only the low 16 bits travel
  EXPECT_EQ(got.status, 0u);
  EXPECT_EQ(got.data, std::string("he\0llo", 6));
  EXPECT_EQ(got.user_data, &got);

  // An empty body travels as an empty body block and comes back with length 0.
  Captured empty;
  ASSERT_EQ(Rpc(peer.ip(), "", &empty), 0);
  EXPECT_EQ(empty.calls, 1);
  EXPECT_EQ(empty.data, "");
  const SeenRequest last = peer.Requests().back();
  EXPECT_EQ(last.packet.size(), 12u + static_cast<std::size_t>(last.header.ByteSizeLong()));

  // No callback: the reply is still consumed.
  EXPECT_EQ(lib_.create_rpc(1, peer.ip().c_str(), 5, 5, "x", 1, nullptr, 10000, nullptr), 0);
  // A limit of 0 or below means the longest limit, not an expired one.
  EXPECT_EQ(lib_.create_rpc(1, peer.ip().c_str(), 5, 5, "x", 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(lib_.create_rpc(1, peer.ip().c_str(), 5, 5, "x", 1, nullptr, -5, nullptr), 0);
}

// A reply is accumulated over as many receives as it takes, whether it comes in
// pieces with pauses between them or in one stream of many full receive chunks; a
// receive that fills its chunk is followed by another before any wait, and finding
// nothing then must lead to a wait, not to the end of the call.
TEST_F(CallTest, AcceptsAReplySplitIntoDelayedSegments) {
  constexpr std::size_t kChunk = 10240;  // what one receive of the library asks for
  struct Case {
    int ip;
    const char* name;
    std::size_t payload;
    // Where the response is cut (0: after its head; a count: after that many bytes;
    // kThirds: the body in three delayed pieces), and the pause before the rest.
    std::size_t cut;
    int delay_ms;
  };
  constexpr std::size_t kThirds = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {48, "body in three delayed pieces", 300, kThirds, 20},
      {55, "one full receive chunk, then a pause", 30000, kChunk, 100},
      {56, "two full receive chunks, then a pause", 30000, 2 * kChunk, 100},
      {57, "many full receive chunks at once", 400000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(TestIp(c.ip), [&c](const SeenRequest& r) {
      Action a = ServiceAnswer(r);
      const std::string all = a.segments[0].bytes;
      if (c.cut != kThirds && c.cut >= all.size()) return a;  // the hello's short answer
      const std::size_t head = all.find("\r\n\r\n") + 4;
      if (c.cut == kThirds) {
        const std::size_t third = (all.size() - head) / 3;
        a.segments = {{all.substr(0, head), 0},
                      {all.substr(head, third), c.delay_ms},
                      {all.substr(head + third, third), c.delay_ms},
                      {all.substr(head + 2 * third), c.delay_ms}};
      } else {
        const std::size_t cut = c.cut == 0 ? head : c.cut;
        a.segments = {{all.substr(0, cut), 0}, {all.substr(cut), c.delay_ms}};
      }
      return a;
    });
    ASSERT_TRUE(peer.ok());
    Captured got;
    ASSERT_EQ(Rpc(peer.ip(), std::string(c.payload, 'z'), &got), 0);
    EXPECT_EQ(got.data, std::string(c.payload, 'z'));
  }
}

TEST_F(CallTest, TakesAnyStatusLineWithAFramedBody) {
  Peer peer(TestIp(49), [](const SeenRequest& r) {
    Action a = ServiceAnswer(r);
    const std::string& all = a.segments[0].bytes;
    a.segments[0].bytes = "HTTP/1.1 404 Not Found" + all.substr(all.find("\r\n"));
    return a;
  });
  ASSERT_TRUE(peer.ok());
  Captured got;
  EXPECT_EQ(Rpc(peer.ip(), "abc", &got), 0);
  EXPECT_EQ(got.data, "abc");
}

TEST_F(CallTest, Status100BringsANewHelloOnTheSameConnection) {
  std::atomic<int> requests{0};
  Peer peer(TestIp(50), [&requests](const SeenRequest& r) {
    if (r.header.command() == 0) {
      return ServiceAnswer(r, requests == 0 ? "first" : "second");
    }
    if (requests++ == 0) {
      return Reply(
          HttpResponse(ReplyPacket(r.header.command(), r.header.sequence(), 100, "", "", 0)));
    }
    return ServiceAnswer(r);
  });
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), "payload", &got), 0);
  EXPECT_EQ(got.calls, 1);
  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::uint32_t commands[] = {0, 77, 0, 77};
  const char* echoes[] = {"", "first", "", "second"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].header.command(), commands[i]) << i;
    EXPECT_EQ(seen[i].header.echo_text(), echoes[i]) << i;
    EXPECT_EQ(seen[i].connection, 0) << i;
  }
}

TEST_F(CallTest, EmptyResponseMakesTheRequestGoOutAgain) {
  std::atomic<int> requests{0};
  Peer peer(TestIp(51), [&requests](const SeenRequest& r) {
    if (r.header.command() != 0 && requests++ < 2) return Reply(HttpResponse(""));
    return ServiceAnswer(r);
  });
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), "again", &got), 0);
  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 4u);  // hello, request three times
  std::set<std::uint32_t> sequences;
  for (const auto& r : seen) sequences.insert(r.header.sequence());
  EXPECT_EQ(sequences.size(), 4u);            // each send draws a new sequence
  EXPECT_NE(seen[1].packet, seen[2].packet);  // and a new encipherment
}

// A service that answers at once with something the call cannot use keeps the library
// sending its request again; the resends are paced (at once, then 10 ms doubling to
// 1 s), so that one call cannot turn into thousands of requests a second. With a
// limit of 2 s the pauses add up to 1270 ms before the ninth resend, and the next pause
// reaches the limit: the call ends at its limit. It ends with the code of the step the
// limit meets: mostly 15 (no usable reply) after a pause cut by the limit, but a resend
// that began with time left may still be running when the limit passes on a slow
// machine, and then its step's time code is the truth: 12 in the request's send, and
// after a status 100 also 6 or 8 in the new hello's send or answer. Never a failure
// code (5, 11, 14): nothing failed. That no resend begins after a pause that used up
// the limit is checked in the engine's own test of PauseBeforeResend.
TEST_F(CallTest, ResendsToAServiceThatNeverAnswersUsablyArePaced) {
  struct Row {
    const char* what;
    int ip;
    std::string body;
    Peer::Handler handler;
    std::set<std::int32_t> rc;
    std::int32_t limit_ms = 2000;
    int least_sends = 3;  // the first, at once the next, 10 ms later the third
  };
  const std::set<std::int32_t> request_again = {12, 15};
  const std::set<std::int32_t> hello_again = {6, 8, 12, 15};
  const Row rows[] = {
      {"Content-Length 0", 55, "x",
       [](const SeenRequest& r) {
         return r.header.command() == 0 ? ServiceAnswer(r) : Reply(HttpResponse(""));
       },
       request_again},
      {"wrong sequence, 1 MB body", 56, std::string(1000000, 'm'),
       [](const SeenRequest& r) {
         if (r.header.command() == 0) return ServiceAnswer(r);
         return Reply(HttpResponse(
             ReplyPacket(r.header.command(), r.header.sequence() + 5000, 0, "", "", 5)));
       },
       // Each 1 MB round takes up to a second on a small machine under Wine: a longer
       // limit, and the resend that follows the first answer at once is what must show.
       request_again, 5000, 2},
      {"status 100", 57, "x",
       [](const SeenRequest& r) {
         if (r.header.command() == 0) return ServiceAnswer(r);
         return Reply(
             HttpResponse(ReplyPacket(r.header.command(), r.header.sequence(), 100, "", "", 0)));
       },
       hello_again},
  };
  for (const Row& r : rows) {
    const std::int32_t limit_ms = r.limit_ms;
    SCOPED_TRACE(r.what);
    Peer peer(Ip(r.ip).c_str(), r.handler);
    ASSERT_TRUE(peer.ok());
    Captured got;
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t rc = Rpc(peer.ip(), r.body, &got, limit_ms);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    EXPECT_EQ(r.rc.count(rc), 1u) << rc;
    // The library counts whole milliseconds: it may end up to one early by this clock.
    EXPECT_GE(elapsed_ms, limit_ms - 2) << "the call ended before its limit";
    EXPECT_LE(elapsed_ms, limit_ms + 700) << "the last pause outlasted the limit";
    int sends = 0;
    for (const auto& seen : peer.Requests()) sends += seen.header.command() == 77 ? 1 : 0;
    std::cout << "resends, " << r.what << ": " << sends << " requests in " << limit_ms << " ms\n";
    // Unpaced, a loopback service sees thousands; paced, about ten. The resend itself
    // stays: the first one goes out at once and the next 10 ms later.
    EXPECT_GE(sends, r.least_sends);
    EXPECT_LE(sends, 40);
  }
}

TEST_F(CallTest, UnansweredHelloIsSentAgainAfterTheRequest) {
  std::atomic<int> hellos{0};
  Peer peer(TestIp(52), [&hellos](const SeenRequest& r) {
    if (r.header.command() == 0 && hellos++ == 0) {
      // An answer to a sequence nobody asked for: the hello stays pending.
      return Reply(HttpResponse(ReplyPacket(0, r.header.sequence() + 5000, 0, "e", "", 0)));
    }
    return ServiceAnswer(r);
  });
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(peer.ip(), "x", &got), 0);
  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.command(), 0u);
  EXPECT_EQ(seen[1].header.command(), 77u);
  EXPECT_EQ(seen[2].header.command(), 0u);
}

// A service that answers every request with status 100 and every hello with a
// sequence nobody asked for: the pending list must not grow with each round.
TEST_F(CallTest, EndlessStatus100AndStrayHelloAnswersEndByTime) {
  Peer peer(TestIp(53), [](const SeenRequest& r) {
    const std::uint32_t status = r.header.command() == 0 ? 0 : 100;
    const std::uint32_t sequence = r.header.sequence() + (r.header.command() == 0 ? 7000 : 0);
    return Reply(HttpResponse(ReplyPacket(r.header.command(), sequence, status, "", "", 0)));
  });
  ASSERT_TRUE(peer.ok());
  Captured got;
  const std::int32_t rc = Rpc(peer.ip(), "x", &got, 300);
  // The loop ends at whichever step first finds the limit run out: after sending a
  // hello (6) or the request (12), or while waiting for either answer (8, 15).
  EXPECT_TRUE(rc == 6 || rc == 8 || rc == 12 || rc == 15) << rc;
  EXPECT_EQ(got.calls, 0);
}

TEST_F(CallTest, ServerTextsThatYieldNoAddress) {
  const char* texts[] = {"", "0.0.0.0", "127.0.0.1 evil", "srv\r\nX-Injected: 1", "\t"};
  for (const char* t : texts) {
    Captured got;
    EXPECT_EQ(lib_.create_rpc(1, t, 1, 1, "x", 1, &got, 1000, &Capture), 1) << t;
  }
  EXPECT_EQ(lib_.create_rpc(1, nullptr, 1, 1, "x", 1, nullptr, 1000, nullptr), 1);
  std::uint32_t size = 9;
  std::uint8_t buffer[9] = {1};
  EXPECT_EQ(lib_.download_addr(1, "0.0.0.0", 1, 0, 1000, buffer, &size), 1);
  EXPECT_EQ(size, 9u);  // a failed call leaves the buffer protocol untouched
  EXPECT_EQ(buffer[0], 1);
}

// A listener that never accepts, with its queue full: the SYN of the next connection
// goes unanswered, as with a host that drops connection attempts. The connect wait
// ends with the call's limit, not at the whole second after it.
TEST_F(CallTest, ConnectWaitEndsWithTheLimitWhenTheServiceCannotAccept) {
  const FullQueueListener listener(Ip(73).c_str());
  ASSERT_TRUE(listener.full()) << "the listener's queue never filled";
  for (const std::int32_t limit_ms : {300, 1000}) {
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t rc =
        lib_.create_rpc(1, Ip(73).c_str(), 1, 1, "x", 1, nullptr, limit_ms, nullptr);
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    EXPECT_EQ(rc, 4) << limit_ms;
    EXPECT_GE(waited_ms, limit_ms - 2);  // whole milliseconds, as above
    // Past the limit by a whole second, as the wait once was, is a fault.
    EXPECT_LT(waited_ms, limit_ms + 700) << "the connect outlasted a limit of " << limit_ms;
  }
}

TEST_F(CallTest, ManyThreadsAtOnceEachGetTheirOwnReply) {
  Peer peer(TestIp(54));
  ASSERT_TRUE(peer.ok());
  constexpr int kThreads = 32;
  std::vector<Captured> got(kThreads);
  std::vector<std::int32_t> rc(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      rc[static_cast<std::size_t>(i)] =
          Rpc(peer.ip(), "body of thread " + std::to_string(i), &got[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(rc[k], 0) << i;
    EXPECT_EQ(got[k].calls, 1) << i;
    EXPECT_EQ(got[k].data, "body of thread " + std::to_string(i));
  }
  std::set<std::uint32_t> sequences;
  for (const auto& r : peer.Requests()) sequences.insert(r.header.sequence());
  EXPECT_EQ(sequences.size(), 2u * kThreads);
}

}  // namespace
}  // namespace tarvo::testing
