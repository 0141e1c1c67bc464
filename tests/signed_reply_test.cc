// End-to-end: signed replies. A library built with the development verify key
// against a peer that signs as the service does, against peers on the path that change
// or replay what it signed, and against one that does not sign or signs with another
// key; and the shipped library (no verify key) against a signing peer.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "api/host_loader.h"
#include "tests/host.h"
#include "tests/library.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "tools/service/reply_signing.h"
#include "wire/compiled_envelope_key.h"
#include "wire/message_codec.h"
#include "wire/packet.h"
#include "wire/promotion.pb.h"

namespace tarvo::testing {
namespace {

using tools::ReplySigner;

const Library& DevKeyLibrary() {
  static const Library library = [] {
    Library l;
    std::string error;
    if (!LoadTarvoLibrary(TARVORPC_DEVKEY_LIBRARY_PATH, &l, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return l;
  }();
  return library;
}

// The signer with the development seed, whose public half the test library holds.
const ReplySigner& DevSigner() {
  static const ReplySigner* signer = [] {
    auto* s = new ReplySigner;
    std::array<std::uint8_t, tools::kSigningSeedBytes> seed{};
    if (!tools::ParseSigningSeed(TARVO_DEV_REPLY_SIGNING_SEED, &seed) || !s->SetSeed(seed.data()))
      std::abort();
    return s;
  }();
  return *signer;
}

// The reply packet of header `h` and `body`, enciphered with the build's key.
// With `empty_block` the body block has length 0 (no envelope at all).
std::string ReplyPacketOf(const CommonHeader& h, const std::string& body, std::uint32_t body_type,
                          bool empty_block = false) {
  std::string packet;
  AppendBlock(&packet, 0, h);
  std::string enciphered;
  if (!empty_block) {
    EXPECT_TRUE(EncipherBody(body, kCompiledEnvelopeKey, &enciphered));
  }
  AppendBlockHeader(&packet, {static_cast<std::uint32_t>(enciphered.size()),
                              static_cast<std::uint16_t>(body_type)});
  return packet + enciphered;
}

// What a peer on the path does to the service's signed reply.
enum class Path {
  kClean,           // nothing: the service's reply as it is
  kUnsigned,        // a service that does not sign
  kOtherKey,        // signed with another key
  kChangeAddress,   // one byte of the download address changed, re-enciphered
  kChangeStatus,    // the status changed from 0 to 1
  kForge100,        // the status changed from 0 to 100 (say hello again)
  kShortSignature,  // the signature cut to 63 bytes
  kReplay,          // an earlier signed reply, its sequence set to the new request's
  kEmptySigned,     // an empty body (a block of length 0), signed as such
  kEmptyUnsigned,   // an empty body from a service that does not sign
};

// Plays the service: answers the hello and each request as tarvo-service does, signs
// the answers for `server`, and lets `path` interfere with them.
class SigningPeer {
 public:
  SigningPeer(const char* ip, Path path, const std::string& address = "http://dl.example/a")
      : peer_(ip, [this](const SeenRequest& r) { return Answer(r); }),
        path_(path),
        server_(ip),
        address_(address) {
    EXPECT_TRUE(other_.SetSeed(std::array<std::uint8_t, 32>{7}.data()));
  }
  Peer& peer() { return peer_; }

 private:
  Action Answer(const SeenRequest& r) {
    std::string body;
    if (r.header.command() == 8) {
      PromotionRequest ask;
      DecodeMessage(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size(), &ask);
      PromotionResponse answer;
      answer.set_category(ask.category());
      answer.set_kind(ask.kind());
      answer.set_result(0);
      answer.set_download_addr(address_ + std::to_string(ask.kind()));
      EXPECT_TRUE(EncodeMessage(answer, &body));
    } else if (r.header.command() != 0 && path_ != Path::kEmptySigned &&
               path_ != Path::kEmptyUnsigned) {
      body = r.body;
    }
    CommonHeader h;
    h.set_command(r.header.command());
    h.set_header_kind(1);
    h.set_sequence(r.header.sequence());
    h.set_machine_id("");
    h.set_protocol_version(0);
    h.set_echo_text(r.header.command() == 0 ? "echo-1" : "");
    h.set_client_id(0);
    h.set_status(0);
    const bool is_request = r.header.command() != 0;
    if (path_ != Path::kUnsigned && path_ != Path::kEmptyUnsigned) {
      tools::SignReplyHeader(path_ == Path::kOtherKey ? other_ : DevSigner(), server_, r.header,
                             r.body_type, body, &h);
    }
    if (is_request) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (path_ == Path::kReplay && !kept_header_.has_command()) {
        kept_header_ = h;  // the first call's signed reply, kept to replay later
        kept_body_ = body;
      } else if (path_ == Path::kReplay) {
        const std::uint32_t sequence = h.sequence();
        h = kept_header_;
        h.set_sequence(sequence);
        body = kept_body_;
      }
    }
    if (is_request && path_ == Path::kChangeAddress && !body.empty()) body.back() ^= 0x01;
    if (is_request && path_ == Path::kChangeStatus) h.set_status(1);
    if (is_request && path_ == Path::kForge100) h.set_status(100);
    if (is_request && path_ == Path::kShortSignature)
      h.set_reply_signature(h.reply_signature().substr(0, 63));
    const bool empty_block =
        is_request && (path_ == Path::kEmptySigned || path_ == Path::kEmptyUnsigned);
    return Reply(HttpResponse(ReplyPacketOf(h, body, r.body_type, empty_block)));
  }

  Peer peer_;
  Path path_;
  std::string server_;
  std::string address_;
  ReplySigner other_;
  std::mutex mutex_;
  CommonHeader kept_header_;
  std::string kept_body_;
};

// The reply packet to `request` with `status` and `body` (enciphered), answering the
// sequence `sequence`, signed with the development key for `server` as if `request`
// had carried `nonce` (its own when empty), or unsigned when `server` is null.
std::string ReplyTo(const SeenRequest& request, std::uint32_t sequence, std::uint32_t status,
                    const std::string& body, const char* server,
                    const std::string& nonce = std::string()) {
  CommonHeader h;
  h.set_command(request.header.command());
  h.set_header_kind(1);
  h.set_sequence(sequence);
  h.set_machine_id("");
  h.set_protocol_version(0);
  h.set_echo_text("");
  h.set_client_id(0);
  h.set_status(status);
  CommonHeader asked = request.header;
  if (!nonce.empty()) asked.set_reply_nonce(nonce);
  if (server != nullptr)
    tools::SignReplyHeader(DevSigner(), server, asked, request.body_type, body, &h);
  return ReplyPacketOf(h, body, request.body_type);
}

std::string LastError(const Library& lib) {
  char text[1024];
  std::uint32_t size = sizeof text;
  if (lib.get_last_error_text(text, &size) != 0) return "?";
  return std::string(text, size);
}

// An address call of `kind`; *text and *size as the buffer holds them afterwards.
std::int32_t Addr(const Library& lib, const std::string& ip, std::int32_t kind, std::string* text,
                  std::uint32_t* size) {
  std::uint8_t buffer[256];
  std::memset(buffer, 0xEE, sizeof buffer);
  *size = sizeof buffer;
  const std::int32_t result =
      kind <= 6 ? lib.download_addr(1, ip.c_str(), kind, 3, 10000, buffer, size)
                : lib.download_addr_v2(1, ip.c_str(), kind, "ab", 10000, buffer, size);
  text->assign(reinterpret_cast<const char*>(buffer), *size <= sizeof buffer ? *size : 0);
  return result;
}

TEST(SignedReplyTest, EveryKindVerifiesFromASigningService) {
  SigningPeer service(TestIp(11), Path::kClean);
  ASSERT_TRUE(service.peer().ok());
  const Library& lib = DevKeyLibrary();
  for (std::int32_t kind = 1; kind <= 10; ++kind) {
    std::string text;
    std::uint32_t size = 0;
    ASSERT_EQ(Addr(lib, service.peer().ip(), kind, &text, &size), 0)
        << "kind " << kind << ": " << LastError(lib);
    EXPECT_EQ(text, "http://dl.example/a" + std::to_string(kind));
  }
  Captured got;
  ASSERT_EQ(lib.create_rpc(1, service.peer().ip().c_str(), 77, 5, "hi", 2, &got, 10000, Capture), 0)
      << LastError(lib);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.data, "hi");
  // Every request carries a nonce of its own; a hello, whose reply the host never
  // sees, carries none.
  std::set<std::string> nonces;
  std::size_t requests = 0;
  for (const SeenRequest& r : service.peer().Requests()) {
    if (r.header.command() == 0) {
      EXPECT_FALSE(r.header.has_reply_nonce());
      continue;
    }
    ++requests;
    ASSERT_TRUE(r.header.has_reply_nonce());
    EXPECT_EQ(r.header.reply_nonce().size(), 16u);
    nonces.insert(r.header.reply_nonce());
  }
  EXPECT_EQ(requests, 11u);
  EXPECT_EQ(nonces.size(), requests);
}

TEST(SignedReplyTest, RefusesWhatTheServiceDidNotSignForThisRequest) {
  struct Row {
    int ip;
    Path path;
    const char* why;  // in the last-error text
  };
  const Row rows[] = {
      {12, Path::kUnsigned, "carries no signature"},
      {13, Path::kOtherKey, "does not verify"},
      {14, Path::kChangeAddress, "does not verify"},
      {15, Path::kChangeStatus, "does not verify"},
      {16, Path::kShortSignature, "63 bytes"},
      {17, Path::kReplay, "does not verify"},
      {21, Path::kForge100, "its status 100 was not acted on: the reply's signature does not"},
  };
  const Library& lib = DevKeyLibrary();
  for (const Row& row : rows) {
    SigningPeer service(TestIp(row.ip), row.path);
    ASSERT_TRUE(service.peer().ok());
    const std::string& ip = service.peer().ip();
    if (row.path == Path::kReplay) {
      // The first reply is the service's own; the relay keeps it for the next call.
      std::string text;
      std::uint32_t size = 0;
      ASSERT_EQ(Addr(lib, ip, 2, &text, &size), 0) << LastError(lib);
    }
    std::string text;
    std::uint32_t size = 0;
    EXPECT_EQ(Addr(lib, ip, 2, &text, &size), TARVORPC_E_REPLY_UNSIGNED) << row.why;
    EXPECT_EQ(size, 256u) << row.why << ": the size is left as it was";
    EXPECT_EQ(text, std::string(256, '\xEE')) << row.why << ": the buffer is left as it was";
    EXPECT_NE(LastError(lib).find(row.why), std::string::npos) << LastError(lib);

    Captured got;
    EXPECT_EQ(lib.create_rpc(1, ip.c_str(), 77, 5, "hi", 2, &got, 10000, Capture),
              TARVORPC_E_REPLY_UNSIGNED)
        << row.why;
    EXPECT_EQ(got.calls, 0) << row.why << ": no callback";
    // A forged status 100 ends the call at once: one request per call, no new hello.
    if (row.path == Path::kForge100) {
      int requests = 0;
      int hellos = 0;
      for (const SeenRequest& r : service.peer().Requests()) {
        ++(r.header.command() == 0 ? hellos : requests);
      }
      EXPECT_EQ(requests, 2);
      EXPECT_EQ(hellos, 2);
    }
  }
}

// The service signs its status 100 for the request it answers: the library obeys a
// signed one (a new hello, the request again); without a signature, or with one for
// another request, or answering no request, the call ends with 20 at once.
TEST(SignedReplyTest, ObeysOnlyAStatus100SignedForItsRequest) {
  enum class Hundred { kSigned, kUnsigned, kOtherNonce, kNoSuchSequence };
  struct Row {
    int ip;
    Hundred hundred;
    std::int32_t result;
    const char* why;  // in the last-error text
  };
  const Row rows[] = {
      {30, Hundred::kSigned, 0, ""},
      {31, Hundred::kUnsigned, TARVORPC_E_REPLY_UNSIGNED, "carries no signature"},
      {32, Hundred::kOtherNonce, TARVORPC_E_REPLY_UNSIGNED, "does not verify"},
      {33, Hundred::kNoSuchSequence, TARVORPC_E_REPLY_UNSIGNED, "answers no request of the call"},
  };
  const Library& lib = DevKeyLibrary();
  for (const Row& row : rows) {
    std::mutex mutex;
    int requests = 0;
    Peer peer(TestIp(row.ip), [&](const SeenRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      if (r.header.command() == 0) return ServiceAnswer(r);
      // The first request gets the status 100, the second its echoed body, signed.
      if (++requests > 1) {
        return Reply(HttpResponse(ReplyTo(r, r.header.sequence(), 0, r.body, TestIp(row.ip))));
      }
      const std::uint32_t sequence =
          r.header.sequence() + (row.hundred == Hundred::kNoSuchSequence ? 7 : 0);
      const char* signer = row.hundred == Hundred::kUnsigned ? nullptr : TestIp(row.ip);
      const std::string nonce =
          row.hundred == Hundred::kOtherNonce ? std::string(16, '\x01') : std::string();
      return Reply(HttpResponse(ReplyTo(r, sequence, 100, "", signer, nonce)));
    });
    ASSERT_TRUE(peer.ok());
    Captured got;
    const std::int32_t result =
        lib.create_rpc(1, peer.ip().c_str(), 77, 5, "hi", 2, &got, 10000, Capture);
    EXPECT_EQ(result, row.result) << LastError(lib);
    int hellos = 0;
    for (const SeenRequest& r : peer.Requests()) hellos += r.header.command() == 0 ? 1 : 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (row.hundred == Hundred::kSigned) {
      // Obeyed: a second hello and the request again, whose reply reaches the host.
      EXPECT_EQ(hellos, 2);
      EXPECT_EQ(requests, 2);
      EXPECT_EQ(got.calls, 1);
      EXPECT_EQ(got.data, "hi");
    } else {
      EXPECT_EQ(hellos, 1) << row.why;
      EXPECT_EQ(requests, 1) << row.why;
      EXPECT_EQ(got.calls, 0) << row.why;
      EXPECT_NE(LastError(lib).find(row.why), std::string::npos) << LastError(lib);
      EXPECT_NE(LastError(lib).find("its status 100 was not acted on"), std::string::npos)
          << LastError(lib);
    }
  }
}

// A reply whose body block is empty carries no envelope to decipher: it is still
// checked, and reaches the host only when its signature (over the empty body) verifies.
TEST(SignedReplyTest, AReplyWithAnEmptyBodyIsCheckedLikeAnyOther) {
  struct Row {
    int ip;
    Path path;
    std::int32_t rc;
    int calls;  // of the host's callback
  };
  const Row rows[] = {
      {21, Path::kEmptySigned, 0, 1},
      {22, Path::kEmptyUnsigned, TARVORPC_E_REPLY_UNSIGNED, 0},
  };
  const Library& lib = DevKeyLibrary();
  for (const Row& row : rows) {
    SigningPeer service(TestIp(row.ip), row.path);
    ASSERT_TRUE(service.peer().ok());
    Captured got;
    EXPECT_EQ(lib.create_rpc(1, service.peer().ip().c_str(), 77, 5, "hi", 2, &got, 10000, Capture),
              row.rc)
        << row.ip << ": " << LastError(lib);
    EXPECT_EQ(got.calls, row.calls) << row.ip;
    EXPECT_EQ(got.data, "") << row.ip;
    if (row.rc != 0) {
      EXPECT_NE(LastError(lib).find("carries no signature"), std::string::npos) << LastError(lib);
    }
  }
}

// After a status 100 the library says hello again; a reply to its request that comes
// in place of the hello's answer is checked like any other, and refused unsigned.
TEST(SignedReplyTest, RefusesAnUnsignedReplyThatComesInPlaceOfTheHellosAnswer) {
  std::mutex mutex;
  std::uint32_t request_sequence = 0;
  Peer peer(TestIp(20), [&](const SeenRequest& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (r.header.command() != 0) {
      request_sequence = r.header.sequence();
      // Signed, as the service signs it: the library obeys it and says hello again.
      return Reply(HttpResponse(ReplyTo(r, r.header.sequence(), 100, "", TestIp(20))));
    }
    const std::string hello = HttpResponse(ReplyPacket(0, r.header.sequence(), 0, "echo-1", "", 0));
    if (request_sequence == 0) return Reply(hello);
    PromotionResponse answer;
    answer.set_category(4);
    answer.set_kind(2);
    answer.set_result(0);
    answer.set_download_addr("http://forged.example/");
    std::string body;
    EXPECT_TRUE(EncodeMessage(answer, &body));
    return Reply(HttpResponse(ReplyPacket(8, request_sequence, 0, "", body, 2)) + hello);
  });
  ASSERT_TRUE(peer.ok());
  const Library& lib = DevKeyLibrary();
  std::string text;
  std::uint32_t size = 0;
  EXPECT_EQ(Addr(lib, peer.ip(), 2, &text, &size), TARVORPC_E_REPLY_UNSIGNED) << LastError(lib);
  EXPECT_EQ(size, 256u);
  EXPECT_NE(LastError(lib).find("carries no signature"), std::string::npos) << LastError(lib);
}

// The library without a verify key sends today's requests, with no nonce, and takes
// a signed reply as it takes any.
TEST(SignedReplyTest, ALibraryWithoutTheKeySendsNoNonceAndTakesSignedReplies) {
  SigningPeer service(TestIp(18), Path::kClean);
  ASSERT_TRUE(service.peer().ok());
  const Library& lib = TheLibrary();
  std::string text;
  std::uint32_t size = 0;
  ASSERT_EQ(Addr(lib, service.peer().ip(), 2, &text, &size), 0);
  EXPECT_EQ(text, "http://dl.example/a2");
  for (const SeenRequest& r : service.peer().Requests()) {
    EXPECT_FALSE(r.header.has_reply_nonce());
    // The header block holds the twelve fields and nothing more.
    CommonHeader twelve = r.header;
    twelve.clear_reply_nonce();
    std::string encoded;
    ASSERT_TRUE(EncodeMessage(twelve, &encoded));
    EXPECT_EQ(ReadBlockHeader(reinterpret_cast<const std::uint8_t*>(r.packet.data())).length,
              encoded.size());
    EXPECT_EQ(r.packet.substr(6, encoded.size()), encoded);
  }
  // Unsigned replies, as ever.
  SigningPeer unsigned_service(TestIp(19), Path::kUnsigned);
  ASSERT_TRUE(unsigned_service.peer().ok());
  ASSERT_EQ(Addr(lib, unsigned_service.peer().ip(), 2, &text, &size), 0);
}

}  // namespace
}  // namespace tarvo::testing
