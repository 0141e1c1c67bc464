/*
 * Tests which server text a reply is signed for, the signatures on a Responder's real answers, and
 * the loading and creation of key files. The signing tests set the process-wide signer in a
 * fixture, send each packet with and without a nonce, and check the result with the verifying
 * side's own ReplyVerifyKey. The key file tests work on real files in a temporary folder, since
 * file modes are part of what they check.
 */
#include "tools/service/reply_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/service/responder.h"
#include "tools/service/service_testing.h"
#include "tools/service/signing_key_file.h"
#include "wire/promotion.pb.h"
#include "wire/reply_verify.h"

namespace tarvo::tools {
namespace {

using testing::RequestPacket;
using testing::SplitReply;

// A folder of the test's own, removed at the end.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tarvo-signing-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The stream is a temporary, so the text is flushed and the file closed before chmod runs.
  // Setting the mode afterwards lets a 0400 file be written at all, and chmod, unlike the mode
  // given at creation, is not narrowed by the umask.
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string WithNonce(std::string packet, const std::string& nonce) {
  // The request header again, with the nonce field, in front of the same body block.
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  // The block header's length tells where the first block ends. Only that block is decoded and
  // built again; the bytes after it are carried over unchanged.
  const BlockHeader h = ReadBlockHeader(p);
  CommonHeader header;
  EXPECT_TRUE(DecodeMessage(p + kBlockHeaderBytes, h.length, &header));
  header.set_reply_nonce(nonce);
  std::string out;
  AppendBlock(&out, 0, header);
  return out + packet.substr(kBlockHeaderBytes + h.length);
}

TEST(SignedServerTest, PicksTheServerTextTheHostFieldNames) {
  const std::vector<std::string> servers = {"svc.example", "203.0.113.7", "[2001:db8::1]",
                                            "2001:db8::2"};
  // The rows with port 8080, a trailing dot, an empty host or an unknown name match nothing and so
  // fall back to the first server. The bracketed "[2001:db8::2]" has to find the entry listed
  // without brackets.
  const struct {
    const char* host;
    const char* signed_for;
  } rows[] = {
      {"svc.example", "svc.example"},     {"SVC.Example", "svc.example"},
      {"203.0.113.7", "203.0.113.7"},     {"203.0.113.7:80", "203.0.113.7"},
      {"[2001:db8::1]", "[2001:db8::1]"}, {"[2001:DB8::1]:80", "[2001:db8::1]"},
      {"[2001:db8::2]", "2001:db8::2"},   {"", "svc.example"},
      {"other.example", "svc.example"},   {"203.0.113.7:8080", "svc.example"},
      {"svc.example.", "svc.example"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SignedServerFor(servers, row.host), row.signed_for) << row.host;
  }
}

// The process setting keeps a bare pointer to signer_, so TearDown clears it before the fixture is
// destroyed. The fixed seed gives the same key on every run.
class ProcessSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer_.SetSeed(std::array<std::uint8_t, 32>{1, 2, 3}.data()));
    SetProcessReplySigning(&signer_, {"svc.example"});
  }
  void TearDown() override { SetProcessReplySigning(nullptr, {}); }
  ReplySigner signer_;
};

// What the library checks, checked here on the service's own answers.
TEST_F(ProcessSigning, SignsEveryAnswerToARequestWithANonceAndNoOther) {
  Catalog catalog;
  std::string error;
  ASSERT_TRUE(Catalog::Parse(R"({"entries": [{"kind": 1, "address": "one"}]})", &catalog, &error));
  EchoTexts echo_texts(std::chrono::seconds(600), 0);
  Responder responder(catalog, kCompiledEnvelopeKey, &echo_texts);
  const auto answer = [&](const std::string& packet) {
    return SplitReply(responder
                          .Answer(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                  packet.size(), EchoTexts::Clock::now())
                          .reply);
  };
  // The first answer supplies an echo text that the later packets send back; the last row sends
  // "nope" instead to get a refusal, which must be signed as well.
  const std::string echo = answer(RequestPacket(0, 1, "", "", 0)).header.echo_text();
  PromotionRequest ask;
  ask.set_category(4);
  ask.set_kind(1);
  std::string ask_body;
  ASSERT_TRUE(EncodeMessage(ask, &ask_body));
  // Exactly 16 bytes, since a nonce of another length leaves the reply unsigned.
  const std::string nonce(16, '\x42');

  ReplyVerifyKey key;
  std::string public_bytes;
  // Turns each pair of hexadecimal digits back into one byte, so "a7" becomes 167, and the 64
  // digits give the 32 bytes that Set reads.
  for (std::size_t i = 0; i < 64; i += 2)
    public_bytes.push_back(
        static_cast<char>(std::stoi(signer_.PublicKeyHex().substr(i, 2), nullptr, 16)));
  ASSERT_TRUE(key.Set(reinterpret_cast<const std::uint8_t*>(public_bytes.data())));

  struct Row {
    const char* note;
    std::string packet;  // without the nonce
  };
  const Row rows[] = {
      {"hello", RequestPacket(0, 2, "", "", 0)},
      {"download address", RequestPacket(8, 3, echo, ask_body, 1)},
      {"echoed command", RequestPacket(77, 4, echo, "body", 5)},
      {"unknown echo text: status 100", RequestPacket(77, 5, "nope", "body", 5)},
  };
  for (const Row& row : rows) {
    // The same packet without a nonce must get a reply with no signature field.
    const testing::ReplyPacketParts plain = answer(row.packet);
    ASSERT_TRUE(plain.ok) << row.note;
    EXPECT_FALSE(plain.header.has_reply_signature()) << row.note;

    const testing::ReplyPacketParts signed_reply = answer(WithNonce(row.packet, nonce));
    ASSERT_TRUE(signed_reply.ok) << row.note;
    ReplySignature signature{};
    ASSERT_EQ(ReadReplySignature(signed_reply.header, &signature), SignatureField::kPresent)
        << row.note;
    // The signed facts are rebuilt from what a client has: its own nonce, the server name it
    // called, and the header and body it received.
    ReplySignedFacts facts;
    std::memcpy(facts.nonce.data(), nonce.data(), 16);
    facts.command = signed_reply.header.command();
    facts.sequence = signed_reply.header.sequence();
    facts.status = signed_reply.header.status();
    facts.body_type = signed_reply.body_type;
    facts.server = "svc.example";
    facts.body = reinterpret_cast<const std::uint8_t*>(signed_reply.body.data());
    facts.body_len = signed_reply.body.size();
    std::string bytes;
    ASSERT_TRUE(ReplySignedBytes(facts, &bytes));
    EXPECT_TRUE(key.Verify(bytes, signature)) << row.note;
    // Only the server text changes here, so a failed check shows that the signature covers it and
    // that a reply signed for one server does not pass for another.
    facts.server = "other.example";
    ASSERT_TRUE(ReplySignedBytes(facts, &bytes));
    EXPECT_FALSE(key.Verify(bytes, signature)) << row.note << ": bound to the server text";
  }
}

// Each row pairs a file's text and mode with a piece of the expected error. The first two show
// that a line end is optional and that 0400 is accepted; the mode rows hold a valid key, so only
// the mode can be the cause of the refusal.
TEST(SigningKeyFile, LoadsOnlyAKeyItsOwnerAloneMayReadOrChange) {
  TempDir dir;
  const std::string key(64, 'a');
  struct Row {
    const char* note;
    std::string text;
    mode_t mode;
    const char* error;  // empty: loads
  };
  const Row rows[] = {
      {"owner only, line end", key + "\n", 0600, ""},
      {"owner read only", key, 0400, ""},
      {"group may read", key + "\n", 0640, "has mode 0640"},
      {"others may read", key + "\n", 0604, "has mode 0604"},
      {"group may write", key + "\n", 0620, "has mode 0620"},
      {"one digit short", key.substr(1) + "\n", 0600, "does not hold a signing key"},
      {"not hexadecimal", std::string(63, 'a') + "g", 0600, "does not hold a signing key"},
      {"two keys", key + "\n" + key + "\n", 0600, "does not hold a signing key"},
      {"empty", "", 0600, "does not hold a signing key"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets a file of its own, because reopening the 0400 one for writing would fail for
    // an ordinary user.
    const std::string path = dir.File("key" + std::to_string(n++));
    WriteFile(path, row.text, row.mode);
    ReplySigner signer;
    std::string error;
    const bool loaded = LoadSigningKeyFile(path, &signer, &error);
    EXPECT_EQ(loaded, *row.error == '\0') << row.note << ": " << error;
    if (*row.error != '\0') {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    // A refused file must also leave the signer unusable, so that a caller can't go on to sign
    // with it.
    EXPECT_EQ(signer.usable(), loaded) << row.note;
  }
  // A missing path and a folder must both be refused; the folder has mode 0700, so it is turned
  // down for its type and not for its permissions.
  ReplySigner signer;
  std::string error;
  EXPECT_FALSE(LoadSigningKeyFile(dir.File("missing"), &signer, &error));
  ::mkdir(dir.File("folder").c_str(), 0700);
  EXPECT_FALSE(LoadSigningKeyFile(dir.File("folder"), &signer, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(SigningKeyFile, NewKeyIsPrivateLoadsBackAndNeverReplacesAFile) {
  TempDir dir;
  const std::string path = dir.File("signing.key");
  std::string public_hex;
  std::string error;
  ASSERT_TRUE(WriteNewSigningKey(path, &public_hex, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ReplySigner loaded;
  ASSERT_TRUE(LoadSigningKeyFile(path, &loaded, &error)) << error;
  // The public key reported at creation must be the one derived from the stored file, or clients
  // would be given a key that verifies nothing.
  EXPECT_EQ(loaded.PublicKeyHex(), public_hex);
  EXPECT_EQ(public_hex.size(), 64u);

  // A second write to the same path must fail, and loading the file again shows that the first key
  // is still there and not merely that an error was returned.
  std::string again;
  EXPECT_FALSE(WriteNewSigningKey(path, &again, &error));
  EXPECT_NE(error.find("never overwritten"), std::string::npos) << error;
  ReplySigner still;
  ASSERT_TRUE(LoadSigningKeyFile(path, &still, &error));
  EXPECT_EQ(still.PublicKeyHex(), public_hex);
}

}  // namespace
}  // namespace tarvo::tools
