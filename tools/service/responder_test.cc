/*
 * Sends whole request packets through Responder::Answer and takes the replies apart with
 * SplitReply to check status, header fields and body. Each test builds its own catalog, echo-text
 * store and responder, in that order, since the responder is constructed from the other two. Where
 * a test needs an accepted echo text, it first sends command 0 and reads the text from that
 * reply's header, because later commands are answered with kStatusNewHello without it.
 */
#include "tools/service/responder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/service/service_testing.h"
#include "wire/promotion.pb.h"

namespace tarvo::tools {
namespace {

using testing::RequestPacket;
using testing::SplitReply;

// Tells DownloadAddrBody to leave the number unset, which differs on the wire from sending a
// number such as 0.
constexpr std::uint32_t kNoField = 0xFFFFFFFFu;

// The entries cover three ways to match: kind with number, kind alone, and kind with text. Kind 2
// with number 5 fits the first two entries, so the tests can see that the more specific one wins.
Catalog SmallCatalog() {
  Catalog c;
  std::string error;
  EXPECT_TRUE(Catalog::Parse(R"({"entries": [
      {"kind": 2, "number": 5, "address": "two-5"},
      {"kind": 2, "address": "two-any", "result": 3},
      {"kind": 8, "text": "setup", "address": "eight-setup"}]})",
                             &c, &error))
      << error;
  return c;
}

std::string DownloadAddrBody(std::uint32_t kind, std::uint32_t number, const char* text) {
  PromotionRequest ask;
  ask.set_category(4);
  ask.set_kind(kind);
  if (number != kNoField) ask.set_number(number);
  // The length takes in the terminating NUL, so "setup" travels as 6 bytes, while the catalog
  // holds 5; the text row expects them to match all the same.
  if (text != nullptr) ask.set_text(std::string(text, std::strlen(text) + 1));
  std::string body;
  EXPECT_TRUE(EncodeMessage(ask, &body));
  return body;
}

// Passes the real time, which stays well inside the 600-second echo lifetime the tests set.
Exchange AnswerBytes(Responder* r, const std::string& packet) {
  return r->Answer(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size(),
                   EchoTexts::Clock::now());
}

TEST(ResponderTest, AnswersEachCommandWithItsStatusAndBody) {
  const Catalog catalog = SmallCatalog();
  EchoTexts echo_texts(std::chrono::seconds(600), 0);
  Responder responder(catalog, kCompiledEnvelopeKey, &echo_texts);
  const Exchange hello = AnswerBytes(&responder, RequestPacket(0, 1, "", "", 3));
  ASSERT_TRUE(hello.packet_ok);
  const testing::ReplyPacketParts hello_reply = SplitReply(hello.reply);
  ASSERT_TRUE(hello_reply.ok);
  EXPECT_EQ(hello_reply.header.status(), kStatusOk);
  EXPECT_EQ(hello_reply.body_type, 3u);
  const std::string echo = hello_reply.header.echo_text();
  ASSERT_EQ(echo.size(), 16u);

  struct Row {
    const char* note;
    std::uint32_t command;
    std::string echo;
    // May hold a NUL: "a\0b" is built with an explicit length of 3, so an echo cut at the NUL
    // would come back as one byte and fail.
    std::string body;
    std::uint32_t status;
    std::string reply_body;  // other commands: the body that comes back
    // command 8 with status 0: the answer's result and address
    std::uint32_t result;
    // Null means the reply body is compared raw with reply_body. An empty string is not null: the
    // body is still decoded and must carry an empty address.
    const char* address;
  } rows[] = {
      {"no echo text", 5, "", "abc", kStatusNewHello, "", 0, nullptr},
      {"made-up echo text", 5, "0123456789abcdef", "abc", kStatusNewHello, "", 0, nullptr},
      {"echoed body", 5, echo, std::string("a\0b", 3), kStatusOk, std::string("a\0b", 3), 0,
       nullptr},
      {"empty body echoed empty", 6, echo, "", kStatusOk, "", 0, nullptr},
      {"entry of its own", 8, echo, DownloadAddrBody(2, 5, nullptr), kStatusOk, "", 0, "two-5"},
      {"kind-wide entry with its result", 8, echo, DownloadAddrBody(2, 77, nullptr), kStatusOk, "",
       3, "two-any"},
      {"text entry", 8, echo, DownloadAddrBody(8, kNoField, "setup"), kStatusOk, "", 0,
       "eight-setup"},
      {"no entry: empty address, result 1", 8, echo, DownloadAddrBody(3, 77, nullptr), kStatusOk,
       "", kResultNoEntry, ""},
      {"command 8 without a body", 8, echo, "", kStatusBadRequestBody, "", 0, nullptr},
      {"not a download-address request", 8, echo, "\xff\xff\xff", kStatusBadRequestBody, "", 0,
       nullptr},
  };
  // Incremented before use, so the rows send 101, 102 and so on; a reply repeating an earlier
  // sequence would fail.
  std::uint32_t seq = 100;
  for (const Row& r : rows) {
    const Exchange x = AnswerBytes(&responder, RequestPacket(r.command, ++seq, r.echo, r.body, 9));
    ASSERT_TRUE(x.packet_ok) << r.note;
    // The status is reported twice, in the Exchange and in the reply header, and both must agree.
    // Refused bodies still come in a packet that is itself well formed.
    EXPECT_EQ(x.status, r.status) << r.note;
    const testing::ReplyPacketParts reply = SplitReply(x.reply);
    ASSERT_TRUE(reply.ok) << r.note;
    EXPECT_EQ(reply.header.status(), r.status) << r.note;
    EXPECT_EQ(reply.header.command(), r.command) << r.note;
    EXPECT_EQ(reply.header.sequence(), seq) << r.note;
    EXPECT_EQ(reply.body_type, 9u) << r.note;
    if (r.address == nullptr) {
      EXPECT_EQ(reply.body, r.reply_body) << r.note;
      continue;
    }
    PromotionResponse answer;
    ASSERT_TRUE(DecodeMessage(reinterpret_cast<const std::uint8_t*>(reply.body.data()),
                              reply.body.size(), &answer))
        << r.note;
    EXPECT_EQ(answer.result(), r.result) << r.note;
    EXPECT_EQ(answer.download_addr(), r.address) << r.note;
  }
}

TEST(ResponderTest, BodyItCannotDecipherGetsAStatusAndNoEnvelope) {
  const Catalog catalog = SmallCatalog();
  EchoTexts echo_texts(std::chrono::seconds(600), 0);
  Responder responder(catalog, kCompiledEnvelopeKey, &echo_texts);
  const std::string echo =
      SplitReply(AnswerBytes(&responder, RequestPacket(0, 1, "", "", 0)).reply).header.echo_text();
  EnvelopeKey other = kCompiledEnvelopeKey;
  // One flipped bit is enough: the envelope keeps a valid shape, so the reply must be
  // kStatusKeyMismatch, not kStatusBadEnvelope.
  other.bytes[0] ^= 1;
  std::string other_key_envelope;
  ASSERT_TRUE(EncipherBody(DownloadAddrBody(1, kNoField, nullptr), other, &other_key_envelope));
  const struct {
    const char* note;
    std::string body_block;
    std::uint32_t status;
  } rows[] = {
      {"not an envelope's length", "abcde", kStatusBadEnvelope},
      {"an envelope of another key", other_key_envelope, kStatusKeyMismatch},
  };
  for (const auto& r : rows) {
    // The request as RequestPacket makes it, with its body block replaced.
    std::string packet = RequestPacket(8, 2, echo, "", 0);
    // With an empty body the packet ends in a bare block header, so cutting kBlockHeaderBytes
    // removes the whole body block. The new header must state the new length, 5 for "abcde", or
    // the framing itself would be refused.
    packet.resize(packet.size() - kBlockHeaderBytes);
    AppendBlockHeader(&packet, {static_cast<std::uint32_t>(r.body_block.size()), 0});
    packet += r.body_block;
    const Exchange x = AnswerBytes(&responder, packet);
    EXPECT_EQ(x.status, r.status) << r.note;
    const auto* p = reinterpret_cast<const std::uint8_t*>(x.reply.data());
    const BlockHeader head = ReadBlockHeader(p);
    // A reply without an envelope is two block headers plus the header block's content. This must
    // hold before the second header is read, since it keeps that read inside the reply.
    ASSERT_EQ(x.reply.size(), 2 * kBlockHeaderBytes + head.length) << r.note;
    EXPECT_EQ(ReadBlockHeader(p + kBlockHeaderBytes + head.length).length, 0u) << r.note;
  }
}

TEST(ResponderTest, RefusesWhatIsNotExactlyAPacket) {
  // An empty catalog will do, as only packet_ok, the verdict on framing, is checked here.
  const Catalog catalog;
  EchoTexts echo_texts(std::chrono::seconds(600), 0);
  Responder responder(catalog, kCompiledEnvelopeKey, &echo_texts);
  const std::string good = RequestPacket(0, 1, "", "body", 0);
  // The unaltered packet has to pass first, or the refusals below would prove nothing about the
  // added or missing bytes.
  ASSERT_TRUE(AnswerBytes(&responder, good).packet_ok);
  struct Row {
    const char* note;
    std::string bytes;
  } rows[] = {
      {"one byte after the body block", good + "x"},
      {"an empty block after the body block", good + std::string(6, '\0')},
  };
  for (const Row& r : rows) {
    EXPECT_FALSE(AnswerBytes(&responder, r.bytes).packet_ok) << r.note;
  }
  // Tries each proper prefix, from no bytes to one byte short, so cuts fall inside both block
  // headers and both blocks' contents.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(AnswerBytes(&responder, good.substr(0, cut)).packet_ok) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tarvo::tools
