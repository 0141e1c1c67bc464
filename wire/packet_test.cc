/*
 * Checks request building against literal packet bytes, and reply parsing against packets
 * assembled here with chosen lengths, types and header fields. ReplyHeaderBytes and ReplyPacket
 * make those packets; ParseRows derives good and damaged ones from them, and one test runs the
 * whole table. Other tests feed a built request back to the parser, try null buffers, and cut
 * valid replies at every shorter length. The helpers lean on AppendBlockHeader and EncodeMessage,
 * so the literal bytes of the building tests are what ties the layout down independently.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/message_codec.h"
#include "platform/machine_facts_scripted.h"
#include "wire/wire_testing.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Hex(const std::string& s) {
  return Hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// "30 31 ..." for the 32 digits of the test machine identifier.
std::string MachineIdHex() {
  return Hex(reinterpret_cast<const std::uint8_t*>(testing::kTestMachineId),
             kMachineIdFieldBytes);
}

void Append(Bytes* out, const std::string& s) { out->insert(out->end(), s.begin(), s.end()); }

void AppendHeader(Bytes* out, std::uint32_t length, std::uint16_t type) {
  std::string block;
  AppendBlockHeader(&block, {length, type});
  Append(out, block);
}

// A reply header with fields 1 to 8, less the one numbered `missing` (0: none).
std::string ReplyHeaderBytes(int missing = 0, std::uint32_t status = 0) {
  // Calling a setter marks the field present even when the value is 0 or empty, so a header with
  // `missing` 0 passes the presence check although several of its values are 0 or empty.
  CommonHeader h;
  if (missing != 1) h.set_command(8);
  if (missing != 2) h.set_header_kind(1);
  if (missing != 3) h.set_sequence(1001);
  if (missing != 4) h.set_machine_id("");
  if (missing != 5) h.set_protocol_version(0);
  if (missing != 6) h.set_echo_text("abc");
  if (missing != 7) h.set_client_id(0);
  if (missing != 8) h.set_status(status);
  std::string out;
  // EncodeMessage does not check required fields, which is what lets a header with one missing be
  // encoded at all. EXPECT rather than ASSERT, because ASSERT can only be used in a function
  // returning void.
  EXPECT_TRUE(EncodeMessage(h, &out));
  return out;
}

// A reply packet: header block, then a body block declaring `declared` bytes and
// carrying `body` (which may be longer or shorter).
Bytes ReplyPacket(const std::string& header, std::uint16_t body_type, std::uint32_t declared,
                  const Bytes& body, std::uint16_t header_type = 0) {
  Bytes out;
  AppendHeader(&out, static_cast<std::uint32_t>(header.size()), header_type);
  Append(&out, header);
  AppendHeader(&out, declared, body_type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const Bytes kBody16(16, 0xA5);

struct BuildRow {
  const char* what;
  std::uint32_t command;
  std::uint32_t client_id;
  std::string echo_text;
  std::uint32_t sequence;
  std::uint32_t body_type;
  Bytes body;
  std::string expected;  // hex, with "<id>" for the 32 machine identifier bytes
};

TEST(PacketTest, BuildsRequestPacketsByteForByte) {
  // The header lengths can be checked by hand: the first row's fields take 2 + 2 + 3 + 34 + 10 + 5
  // + 12 = 68 bytes, which is 0x44. The second row's echo text is three bytes shorter, so 65 or
  // 0x41. In the third, body type 0x18001 is cut to 0x8001 and appears as 80 01.
  const BuildRow rows[] = {
      {"download-address request", 8, 7, "abc", 1001, 2, kBody16,
       "00 00 00 44 00 00 "
       "08 08 10 01 18 e9 07 22 20 <id> 28 81 80 80 80 80 80 80 80 01 32 03 61 62 63 "
       "38 07 40 00 48 06 50 01 58 00 60 20 "
       "00 00 00 10 00 02 "
       "a5 a5 a5 a5 a5 a5 a5 a5 a5 a5 a5 a5 a5 a5 a5 a5"},
      {"hello: empty body block of type 0, empty echo text", 0, 7, "", 1000, 0, {},
       "00 00 00 41 00 00 "
       "08 00 10 01 18 e8 07 22 20 <id> 28 81 80 80 80 80 80 80 80 01 32 00 "
       "38 07 40 00 48 06 50 01 58 00 60 20 "
       "00 00 00 00 00 00"},
      {"body type above 65535 keeps its low 16 bits; five-byte varints; zero in echo", 1,
       4294967295u, std::string("e\0", 2), 4294967295u, 0x18001, {0x11, 0x22},
       "00 00 00 4a 00 00 "
       "08 01 10 01 18 ff ff ff ff 0f 22 20 <id> 28 81 80 80 80 80 80 80 80 01 32 02 65 00 "
       "38 ff ff ff ff 0f 40 00 48 06 50 01 58 00 60 20 "
       "00 00 00 02 80 01 11 22"},
  };
  for (const BuildRow& r : rows) {
    SCOPED_TRACE(r.what);
    platform::ScriptedMachineFacts facts;  // 6.1, not WOW64
    HostFactsCache cache(facts, testing::FixedMachineId());
    PacketHeaders headers(r.command, r.client_id, r.echo_text, cache);
    std::string packet;
    ASSERT_TRUE(BuildRequestPacket(&packet, &headers, r.command, r.sequence, r.body_type,
                                   r.body.data(), r.body.size()));
    std::string expected = r.expected;
    expected.replace(expected.find("<id>"), 4, MachineIdHex());
    EXPECT_EQ(Hex(packet), expected);
  }
}

// The reserved capacity is only a hint: a long echo text and a long body still give a
// whole packet, which splits back into the same header and body.
TEST(PacketTest, LongEchoTextAndBodyAreNotCutToTheReservedSize) {
  platform::ScriptedMachineFacts facts;  // 6.1, not WOW64
  HostFactsCache cache(facts, testing::FixedMachineId());
  const std::string echo(1000, 'e');
  Bytes body(5000);
  // Each byte is the low byte of its index, so a body that is cut, or shifted by a few bytes,
  // differs from the original.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  PacketHeaders headers(8, 7, echo, cache);
  std::string packet = "xy";  // appended to, not replaced
  ASSERT_TRUE(BuildRequestPacket(&packet, &headers, 8, 1234, 3, body.data(), body.size()));

  // Drops the "xy" that was there before, since the parser expects the first block header at the
  // very start. A request can go through the reply parser because its header also carries fields 1
  // to 8 and both directions share the framing.
  const Bytes received(packet.begin() + 2, packet.end());
  PacketHeaders parsed(0, 0, "", cache);
  ReplyPacketView view;
  ASSERT_TRUE(ParseReplyPacket(received.data(), received.size(), &parsed, &view));
  EXPECT_EQ(parsed.reply_header.echo_text(), echo);
  EXPECT_EQ(view.facts.sequence, 1234u);
  EXPECT_EQ(view.facts.body_type, 3u);
  ASSERT_EQ(view.payload_len, body.size());
  EXPECT_EQ(Bytes(view.payload, view.payload + view.payload_len), body);
}

TEST(PacketTest, AppendBlockWritesLengthTypeAndMessage) {
  CommonHeader empty;
  std::string packet = "p";
  // An encoding of no bytes still gives a complete 6-byte block, so the return value stays apart
  // from the 0 of a failure.
  EXPECT_EQ(AppendBlock(&packet, 0xBEEF, empty), 6u);
  EXPECT_EQ(Hex(packet), "70 00 00 00 00 be ef");

  CommonHeader h;
  h.set_command(300);
  EXPECT_EQ(AppendBlock(&packet, 1, h), 9u);
  EXPECT_EQ(Hex(packet), "70 00 00 00 00 be ef 00 00 00 03 00 01 08 ac 02");
}

// One packet and what parsing it must give. A failing row needs only `what` and `packet`: `ok`
// stays false and the test does not look at the rest.
struct ParseRow {
  std::string what;
  Bytes packet;
  bool ok = false;
  std::size_t payload_offset = 0;  // from the first received byte
  std::size_t payload_len = 0;
  std::uint32_t body_len = 0;
  std::uint32_t body_type = 0;
  std::uint32_t status = 0;
};

ParseRow Fails(std::string what, Bytes packet) {
  ParseRow row;
  row.what = std::move(what);
  row.packet = std::move(packet);
  return row;
}

// Takes its own copy, so one packet can serve several rows. `n` must not exceed the size, or
// resize would add zero bytes instead of cutting.
Bytes Truncated(Bytes packet, std::size_t n) {
  packet.resize(n);
  return packet;
}

// The packet with its header block's length field replaced.
Bytes WithHeaderLength(Bytes packet, std::uint32_t length) {
  packet[0] = static_cast<std::uint8_t>(length >> 24);
  packet[1] = static_cast<std::uint8_t>(length >> 16);
  packet[2] = static_cast<std::uint8_t>(length >> 8);
  packet[3] = static_cast<std::uint8_t>(length);
  return packet;
}

std::vector<ParseRow> ParseRows() {
  const std::string header = ReplyHeaderBytes();
  const std::size_t l1 = header.size();
  // The default header encodes to 2 + 2 + 3 + 2 + 2 + 5 + 2 + 2 = 20 bytes. The body therefore
  // starts at offset 6 + 20 + 6 = 32, and the packet with the 16-byte body is 48 bytes long.
  const std::size_t body_at = 12 + l1;
  const Bytes full = ReplyPacket(header, 2, 16, kBody16);
  const Bytes empty_body = ReplyPacket(header, 2, 0, {});
  Bytes extra = kBody16;
  extra.insert(extra.end(), {1, 2, 3});

  // In the row with the unknown field, a0 01 is the key of field 20 as a varint (20 * 8 = 160) and
  // 05 its value; these three bytes lengthen the header, so the body moves by 3. The rows
  // declaring one byte more sit right at the limit: 21 declared against 20 received for the header
  // block, 16 against 15 for the body.
  std::vector<ParseRow> rows = {
      {"16-byte body", full, true, body_at, 16, 16, 2, 0},
      {"empty body block", empty_body, true, body_at, 0, 0, 2, 0},
      {"three extra bytes join the payload", ReplyPacket(header, 2, 16, extra), true,
       body_at, 19, 16, 2, 0},
      {"body type 0x8001", ReplyPacket(header, 0x8001, 16, kBody16), true, body_at, 16, 16,
       32769, 0},
      {"header block type is ignored", ReplyPacket(header, 2, 0, {}, 0xFFFF), true, body_at,
       0, 0, 2, 0},
      {"status 100", ReplyPacket(ReplyHeaderBytes(0, 100), 0, 0, {}), true, body_at, 0, 0, 0,
       100},
      {"unknown header field is skipped",
       ReplyPacket(header + std::string("\xa0\x01\x05", 3), 2, 0, {}), true, body_at + 3,
       0, 0, 2, 0},
      Fails("no bytes", Bytes{}),
      Fails("5 bytes", Bytes{0, 0, 0, 0, 0}),
      Fails("empty header block", ReplyPacket("", 2, 0, {})),
      Fails("header block only", Truncated(empty_body, 6 + l1)),
      Fails("body block header cut to 5 bytes", Truncated(empty_body, 11 + l1)),
      Fails("header block declares one byte more than received",
       WithHeaderLength(Truncated(empty_body, 6 + l1), static_cast<std::uint32_t>(l1 + 1))),
      Fails("body block declares one byte more than received", Truncated(full, full.size() - 1)),
      Fails("header is not a message (varint cut short)",
       ReplyPacket(header + std::string("\x18", 1), 2, 0, {})),
      Fails("header ends with a zero tag", ReplyPacket(header + std::string("\0", 1), 2, 0, {})),
      // Lengths near 2^32: 6 + L computed in 32 bits wraps to 0..5 and would pass.
      Fails("header length 0xfffffffa", WithHeaderLength(full, 0xFFFFFFFAu)),
      Fails("header length 0xffffffff", WithHeaderLength(full, 0xFFFFFFFFu)),
      Fails("header length 0x80000000", WithHeaderLength(full, 0x80000000u)),
      Fails("body length 0xfffffffa", ReplyPacket(header, 2, 0xFFFFFFFAu, kBody16)),
      Fails("body length 0xffffffff", ReplyPacket(header, 2, 0xFFFFFFFFu, kBody16)),
  };
  // These packets are whole apart from the one field, so a rejection can only come from the
  // presence check. Counting starts at 1 because 0 means that nothing is missing.
  for (int missing = 1; missing <= 8; ++missing) {
    rows.push_back(Fails("header lacks field " + std::to_string(missing),
                         ReplyPacket(ReplyHeaderBytes(missing), 2, 16, kBody16)));
  }
  return rows;
}

TEST(PacketTest, ParsesOrRejectsReplies) {
  platform::ScriptedMachineFacts facts;  // 6.1, not WOW64
  HostFactsCache cache(facts, testing::FixedMachineId());
  for (const ParseRow& r : ParseRows()) {
    SCOPED_TRACE(r.what);
    // Each packet sits in a buffer of exactly its size, so a read past the end is a
    // read past the allocation.
    const Bytes received = r.packet;
    PacketHeaders headers(0, 0, "", cache);
    // Leftover text must be gone on every outcome, also for packets refused before any header is
    // decoded.
    headers.reply_header.set_echo_text("stale");
    ReplyPacketView view;
    // Marks that a failed parse has to leave alone; the pointer is only compared, never read
    // through.
    const std::uint8_t sentinel = 0;
    view.payload = &sentinel;
    view.payload_len = 77;
    view.facts.status = 77;
    ASSERT_EQ(ParseReplyPacket(received.data(), received.size(), &headers, &view), r.ok);
    if (r.ok) {
      EXPECT_EQ(view.payload, received.data() + r.payload_offset);
      EXPECT_EQ(view.payload_len, r.payload_len);
      // The payload runs to the last received byte even when the body block declares fewer, as in
      // the row with three extra bytes.
      EXPECT_EQ(view.payload + view.payload_len, received.data() + received.size());
      EXPECT_EQ(view.body_len, r.body_len);
      EXPECT_EQ(view.facts.command, 8u);
      EXPECT_EQ(view.facts.sequence, 1001u);
      EXPECT_EQ(view.facts.status, r.status);
      EXPECT_EQ(view.facts.body_type, r.body_type);
      EXPECT_EQ(headers.reply_header.echo_text(), "abc");
    } else {
      EXPECT_EQ(view.payload, &sentinel);
      EXPECT_EQ(view.payload_len, 77u);
      EXPECT_EQ(view.facts.status, 77u);
      EXPECT_FALSE(headers.reply_header.has_echo_text());
    }
  }
}

TEST(PacketTest, RefusesANullBufferWithALength) {
  platform::ScriptedMachineFacts facts;
  HostFactsCache cache(facts, testing::FixedMachineId());
  PacketHeaders headers(0, 0, "", cache);
  ReplyPacketView view;
  // The claimed 64 bytes would be enough for a block header, so only the null check stops the
  // parser from reading.
  EXPECT_FALSE(ParseReplyPacket(nullptr, 64, &headers, &view));
  EXPECT_EQ(view.payload, nullptr);

  std::string packet;
  EXPECT_FALSE(BuildRequestPacket(&packet, &headers, 8, 1, 2, nullptr, 16));
  EXPECT_EQ(packet, "");
}

TEST(PacketTest, EveryTruncationOfAValidReplyFails) {
  platform::ScriptedMachineFacts facts;  // 6.1, not WOW64
  HostFactsCache cache(facts, testing::FixedMachineId());
  const std::string header = ReplyHeaderBytes();
  const Bytes whole[] = {ReplyPacket(header, 2, 16, kBody16), ReplyPacket(header, 2, 0, {})};
  for (const Bytes& packet : whole) {
    // The full length is left out, as it would parse. With the empty body the last cut leaves 31
    // of 32 bytes, 5 for the body block header; with 16 body bytes it leaves 47 of 48, 15 for a
    // declared 16.
    for (std::size_t n = 0; n < packet.size(); ++n) {
      SCOPED_TRACE("first " + std::to_string(n) + " of " + std::to_string(packet.size()));
      const Bytes prefix(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
      PacketHeaders headers(0, 0, "", cache);
      ReplyPacketView view;
      EXPECT_FALSE(ParseReplyPacket(prefix.data(), prefix.size(), &headers, &view));
    }
  }
}

}  // namespace
}  // namespace tarvo
