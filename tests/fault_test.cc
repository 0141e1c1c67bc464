// End-to-end: the shipped library against services that misbehave in every way we
// know of, one row each. Every row checks the result code the host is promised, that
// the call came back within its time limit (plus a margin for a slow machine, since
// a row that hangs is the fault this table exists to catch), that the callback was
// called only for a reply that verified, and that the call left no socket open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "wire/compiled_envelope_key.h"
#include "wire/envelope.h"
#include "wire/header.pb.h"
#include "wire/packet.h"

namespace tarvo::testing {
namespace {

using After = Action::After;
using Handler = Peer::Handler;

// Generous: the rows prove that no call runs on unbounded, not how fast a call ends.
constexpr std::int64_t kMarginMs = 3000;

const std::string kHead200 = "HTTP/1.1 200 OK\r\n";

// The handler answers hellos normally and hands requests to `f`.
Handler OnRequest(std::function<Action(const SeenRequest&)> f) {
  return [f](const SeenRequest& r) { return r.header.command() == 0 ? ServiceAnswer(r) : f(r); };
}

// One TCP urgent byte, then silence: the byte is not in the stream, so a wait for
// data must not wake for it (the receive after it would block).
Action UrgentByteThenSilence() {
  Action a;
  Action::Segment urgent;
  urgent.bytes = "!";
  urgent.urgent = true;
  a.segments.push_back(urgent);
  a.after = After::kGoSilent;
  return a;
}

// The handler hands hellos to `f` (requests never come).
Handler OnHello(std::function<Action(const SeenRequest&)> f) { return f; }

Action Bytes(const std::string& bytes, After after = After::kKeepOpen) {
  return Reply(bytes, after);
}

// `bytes` one at a time, `gap_ms` apart.
Action Dripped(const std::string& bytes, int gap_ms) {
  Action a;
  for (char c : bytes) a.segments.push_back({std::string(1, c), gap_ms});
  return a;
}

// The service's normal answer to `r`, as the bytes it would send.
std::string NormalAnswer(const SeenRequest& r) { return ServiceAnswer(r).segments.at(0).bytes; }

// A reply packet for `r` whose header block lacks the status field.
std::string PacketWithoutStatus(const SeenRequest& r) {
  CommonHeader h;
  h.set_command(r.header.command());
  h.set_header_kind(1);
  h.set_sequence(r.header.sequence());
  h.set_machine_id(std::string(32, '0'));
  h.set_protocol_version(1);
  h.set_echo_text("echo-1");
  h.set_client_id(0);
  const std::string encoded = h.SerializePartialAsString();
  std::string packet;
  const auto n = static_cast<std::uint32_t>(encoded.size());
  packet += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n), 0, 0};
  packet += encoded;
  packet += std::string(6, '\0');  // an empty body block
  return packet;
}

// A reply to `r` whose body block is the envelope of an empty plaintext (16 bytes),
// not an empty block.
std::string ReplyWithEmptyEnvelope(const SeenRequest& r) {
  std::string packet = ReplyPacket(r.header.command(), r.header.sequence(), 0, "", "", 5);
  packet.resize(packet.size() - 6);  // drops the empty body block's header
  std::uint8_t envelope[16];
  std::size_t len = 0;
  if (!EnvelopeEncipher(nullptr, 0, envelope, sizeof envelope, &len, kCompiledEnvelopeKey)) {
    return std::string();
  }
  AppendBlockHeader(&packet, {static_cast<std::uint32_t>(len), 5});
  packet.append(reinterpret_cast<const char*>(envelope), len);
  return packet;
}

// The service's answer to `r` with a head that ends in "\r\n\n", sent alone, and the
// body (whose body block type 10 holds a "\n") 20 ms later.
Action AnswerAfterBareLineFeedHead(const SeenRequest& r) {
  const std::string packet =
      ReplyPacket(r.header.command(), r.header.sequence(), 0, "", r.body, 10);
  Action a;
  a.segments.push_back(
      {kHead200 + "Content-Length: " + std::to_string(packet.size()) + "\r\n\n", 0});
  a.segments.push_back({packet, 20});
  return a;
}

struct Row {
  const char* what;
  Handler handler;            // null: nothing listens at the address
  // The codes the row may end with: one, but for a service that keeps the library
  // resending (an answer it cannot use), where the limit may run out just after a
  // send (12) or while waiting (15), and likewise for hellos (6, 8).
  std::set<std::int32_t> rc;
  std::int32_t limit_ms = 1000;
  std::string body = "x";
  int callbacks = 0;
};

class FaultTest : public HostTest {};

TEST_F(FaultTest, MisbehavingServices) {
  const std::string two_mb_head = kHead200 + "X-Never-Ends: " + std::string(kMaxPacketBytes, 'h');
  const std::string endless_body =
      kHead200 + "Content-Length: 3000000\r\n\r\n" + std::string(kMaxPacketBytes + 20000, 'e');
  const std::string longer_than_sent = kHead200 + "Content-Length: 500\r\n\r\nonly this";
  const std::string thirty_digits =
      kHead200 + "Content-Length: 123456789012345678901234567890\r\n\r\nbody";
  const std::string chunked =
      kHead200 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string no_length = kHead200 + "Connection: close\r\n\r\nbody without a length";

  const std::vector<Row> rows = {
      {"refused connection", nullptr, {3}},
      // Before the hello's answer.
      {"silence after reading the hello", OnHello([](const SeenRequest&) {
         return Action{{}, After::kGoSilent};
       }), {8}},
      {"hello: one urgent byte, then silence", OnHello([](const SeenRequest&) {
         return UrgentByteThenSilence();
       }), {8}},
      {"hello answer one byte per 100 ms", OnHello([](const SeenRequest& r) {
         return Dripped(NormalAnswer(r), 100);
       }), {8}},
      {"hello: closed before the head", OnHello([](const SeenRequest&) {
         return Action{{}, After::kClose};
       }), {9}},
      {"hello: closed inside the head", OnHello([](const SeenRequest&) {
         return Bytes(kHead200 + "Content-Le", After::kClose);
       }), {9}},
      {"hello: closed inside the body", OnHello([](const SeenRequest& r) {
         const std::string all = NormalAnswer(r);
         return Bytes(all.substr(0, all.size() - 3), After::kClose);
       }), {9}},
      {"hello: connection reset", OnHello([](const SeenRequest&) {
         return Action{{}, After::kReset};
       }), {9}},
      {"hello: garbage", OnHello([](const SeenRequest&) { return Bytes("garbage\r\n\r\n"); }), {10}},
      {"hello: status 100", OnHello([](const SeenRequest& r) {
         return Bytes(HttpResponse(ReplyPacket(0, r.header.sequence(), 100, "", "", 0)));
       }), {7}},
      {"hello: 2 MB head without an end", OnHello([&](const SeenRequest&) {
         return Bytes(two_mb_head);
       }), {7}, 20000},
      {"hello: endless body", OnHello([&](const SeenRequest&) { return Bytes(endless_body); }),
       {7}, 20000},
      {"hello: Content-Length larger than sent", OnHello([&](const SeenRequest&) {
         return Bytes(longer_than_sent);
       }), {8}},
      {"hello: 30-digit Content-Length", OnHello([&](const SeenRequest&) {
         return Bytes(thirty_digits);
       }), {8}},
      {"hello: chunked", OnHello([&](const SeenRequest&) { return Bytes(chunked); }), {8}},
      {"hello: no Content-Length", OnHello([&](const SeenRequest&) { return Bytes(no_length); }),
       {8}},
      // Before the request's answer.
      {"silence after reading the request", OnRequest([](const SeenRequest&) {
         return Action{{}, After::kGoSilent};
       }), {15}},
      {"one urgent byte, then silence", OnRequest([](const SeenRequest&) {
         return UrgentByteThenSilence();
       }), {15}},
      {"answer one byte per 100 ms", OnRequest([](const SeenRequest& r) {
         return Dripped(NormalAnswer(r), 100);
       }), {15}},
      {"closed before the head", OnRequest([](const SeenRequest&) {
         return Action{{}, After::kClose};
       }), {14}},
      {"closed inside the head", OnRequest([](const SeenRequest&) {
         return Bytes(kHead200 + "Content-Le", After::kClose);
       }), {14}},
      {"closed inside the body", OnRequest([](const SeenRequest& r) {
         const std::string all = NormalAnswer(r);
         return Bytes(all.substr(0, all.size() - 3), After::kClose);
       }), {14}},
      {"connection reset", OnRequest([](const SeenRequest&) {
         return Action{{}, After::kReset};
       }), {14}},
      {"garbage", OnRequest([](const SeenRequest&) { return Bytes("HTTP/1.1 2x0\r\n\r\n"); }),
       {17}},
      {"2 MB head without an end", OnRequest([&](const SeenRequest&) {
         return Bytes(two_mb_head);
       }), {18}, 20000},
      {"endless body", OnRequest([&](const SeenRequest&) { return Bytes(endless_body); }), {18},
       20000},
      {"Content-Length larger than sent", OnRequest([&](const SeenRequest&) {
         return Bytes(longer_than_sent);
       }), {15}},
      {"30-digit Content-Length", OnRequest([&](const SeenRequest&) {
         return Bytes(thirty_digits);
       }), {15}},
      {"chunked", OnRequest([&](const SeenRequest&) { return Bytes(chunked); }), {15}},
      {"no Content-Length", OnRequest([&](const SeenRequest&) { return Bytes(no_length); }),
       {15}},
      {"extra bytes after the body", OnRequest([](const SeenRequest& r) {
         return Bytes(NormalAnswer(r) + "trailing bytes nobody asked for");
       }), {0}, 1000, "x", 1},
      {"reply packet whose lengths point past its end", OnRequest([](const SeenRequest& r) {
         std::string packet = ReplyPacket(r.header.command(), r.header.sequence(), 0, "", "x", 5);
         packet[0] = packet[1] = '\x7f';  // the header block claims ~2 GB
         return Bytes(HttpResponse(packet));
       }), {12, 15}},
      {"header block lacking a required field", OnRequest([](const SeenRequest& r) {
         return Bytes(HttpResponse(PacketWithoutStatus(r)));
       }), {12, 15}},
      {"wrong sequence forever", OnRequest([](const SeenRequest& r) {
         return Bytes(HttpResponse(
             ReplyPacket(r.header.command(), r.header.sequence() + 5000, 0, "", "x", 5)));
       }), {12, 15}},
      {"status 100 forever", OnRequest([](const SeenRequest& r) {
         return Bytes(HttpResponse(ReplyPacket(r.header.command(), r.header.sequence(), 100, "",
                                               "", 0)));
       }), {6, 8, 12, 15}},  // whichever step of the loop finds the limit run out
      {"envelope with a bad tail", OnRequest([](const SeenRequest& r) {
         std::string packet =
             ReplyPacket(r.header.command(), r.header.sequence(), 0, "", r.body, 5);
         packet.back() = static_cast<char>(packet.back() ^ 0x5a);  // damages the last block
         return Bytes(HttpResponse(packet));
       }), {0}},
      {"never reads a large request", OnHello([](const SeenRequest& r) {
         Action a = ServiceAnswer(r);
         a.read_limit = 1000;
         return a;
       }), {12, 15}, 1000, std::string(2000000, 'r')},
      {"request larger than a packet", OnRequest([](const SeenRequest& r) {
         return ServiceAnswer(r);
       }), {13}, 1000, std::string(kMaxPacketBytes, 'B')},
      // A send to a closed connection fails (EPIPE) without raising SIGPIPE, which would
      // end the host's process.
      {"closes after the hello's answer, before a 2 MB request", OnHello([](const SeenRequest& r) {
         Action a = ServiceAnswer(r);
         a.after = After::kClose;
         return a;
       }), {11}, 5000, std::string(2000000, 'p')},
      // Block lengths of 64 KiB and more use the length's high bytes.
      {"100,000-byte body and its echo", OnRequest([](const SeenRequest& r) {
         return ServiceAnswer(r);
       }), {0}, 10000, std::string(100000, 'k'), 1},
      {"reply envelope of an empty plaintext", OnRequest([](const SeenRequest& r) {
         return Bytes(HttpResponse(ReplyWithEmptyEnvelope(r)));
       }), {0}, 1000, "", 1},
      {"head ending in CR LF LF, body in a later segment", OnRequest([](const SeenRequest& r) {
         return AnswerAfterBareLineFeedHead(r);
       }), {0}, 1000, "body\nwith a line feed", 1},
  };
  int ip = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int descriptors_before = OpenDescriptorCount();
    const int wake_ups_before = WakeUpDescriptorCount();
    {
      std::unique_ptr<Peer> peer;
      if (r.handler) {
        peer = std::make_unique<Peer>(Ip(ip).c_str(), r.handler);
        ASSERT_TRUE(peer->ok());
      }
      Captured got;
      const auto start = std::chrono::steady_clock::now();
      const std::int32_t rc = Rpc(Ip(ip), r.body, &got, r.limit_ms);
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
      std::cout << r.what << ": result " << rc << ", limit " << r.limit_ms << " ms, elapsed "
                << elapsed_ms << " ms\n";
      EXPECT_EQ(r.rc.count(rc), 1u) << "result code " << rc;
      EXPECT_LE(elapsed_ms, r.limit_ms + kMarginMs);
      EXPECT_EQ(got.calls, r.callbacks);
      if (r.callbacks > 0) {
        EXPECT_EQ(got.data, r.body);
        EXPECT_FALSE(got.data_was_null);  // a valid pointer, also for length 0
      }
    }
    if (descriptors_before >= 0) {
      // A connection kept for reuse is open on purpose; turning reuse off closes it.
      // The wake-up a call made is kept for the next, one for these calls one at a time.
      ASSERT_EQ(lib_.set_option("connection_reuse", "off"), 0);
      EXPECT_LE(WakeUpDescriptorCount(), 1);
      EXPECT_EQ(OpenDescriptorCount() - WakeUpDescriptorCount(),
                descriptors_before - wake_ups_before);
      ASSERT_EQ(lib_.set_option("connection_reuse", "on"), 0);
    }
    ++ip;
  }
}

}  // namespace
}  // namespace tarvo::testing
