// End-to-end: tarvo-service signing its replies (the program, started here), the
// library built with the development verify key, and between them a relay on the path
// that holds the envelope key, as every copy of the library does: it passes replies
// on, changes one byte of an address and enciphers it again, or replays an earlier
// signed reply to a new request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/host_loader.h"
#include "tests/library.h"
#include "tests/loopback.h"
#include "tests/peer.h"
#include "wire/compiled_envelope_key.h"
#include "wire/message_codec.h"
#include "wire/packet.h"
#include "wire/promotion.pb.h"

extern char** environ;

namespace tarvo::testing {
namespace {

const Library& DevKeyLibrary() {
  static const Library library = [] {
    Library l;
    std::string error;
    if (!LoadTarvoLibrary(TARVORPC_DEVKEY_LIBRARY_PATH, &l, &error)) std::abort();
    return l;
  }();
  return library;
}

int Connect(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// tarvo-service on `ip`:80, stopped when this ends; `args` are its further options.
class ServiceProgram {
 public:
  ServiceProgram(const std::string& ip, std::vector<std::string> args) {
    std::vector<std::string> all = {TARVO_SERVICE_PATH, "--listen", ip + ":80", "--catalog",
                                    TARVO_SAMPLE_CATALOG};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, TARVO_SERVICE_PATH, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Bounded: the program binds at once or not at all.
    for (int i = 0; i < 200 && pid_ != 0; ++i) {
      const int fd = Connect(ip);
      if (fd >= 0) {
        ::close(fd);
        listening_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~ServiceProgram() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return listening_; }

 private:
  pid_t pid_ = 0;
  bool listening_ = false;
};

// Sends one request's bytes to the service on a connection of its own and returns the
// HTTP response's body (empty when none came).
std::string Forward(const std::string& service_ip, const std::string& bytes) {
  const int fd = Connect(service_ip);
  if (fd < 0) return std::string();
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string in;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char chunk[4096];
    for (;;) {
      const std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          const std::size_t length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
          if (in.size() >= head_end + 4 + length) {
            in = in.substr(head_end + 4, length);
            break;
          }
        }
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        in.clear();
        break;
      }
      in.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

enum class Relay { kPass, kChangeAddress, kReplay, kStatus100 };

// A relay on TestIp(n) in front of the service at `service_ip`.
class RelayPeer {
 public:
  RelayPeer(const char* ip, std::string service_ip, Relay mode)
      : service_ip_(std::move(service_ip)),
        mode_(mode),
        peer_(ip, [this](const SeenRequest& r) { return Pass(r); }) {}
  Peer& peer() { return peer_; }

 private:
  Action Pass(const SeenRequest& r) {
    std::string packet = Forward(service_ip_, r.head + r.packet);
    if (r.header.command() == 0 || packet.size() < 12) return Reply(HttpResponse(packet));
    const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
    const BlockHeader h1 = ReadBlockHeader(p);
    CommonHeader header;
    EXPECT_TRUE(DecodeMessage(p + kBlockHeaderBytes, h1.length, &header));
    const std::string body_block = packet.substr(kBlockHeaderBytes + h1.length);
    if (mode_ == Relay::kChangeAddress) {
      // What anyone with a copy of the library can do: decipher, change, encipher.
      const auto* b = reinterpret_cast<const std::uint8_t*>(body_block.data());
      std::string plain(body_block.size(), '\0');
      std::size_t n = plain.size();
      EXPECT_TRUE(EnvelopeDecipher(b + kBlockHeaderBytes, body_block.size() - kBlockHeaderBytes,
                                   reinterpret_cast<std::uint8_t*>(&plain[0]), &n,
                                   kCompiledEnvelopeKey));
      plain.resize(n);
      PromotionResponse answer;
      EXPECT_TRUE(DecodeMessage(reinterpret_cast<const std::uint8_t*>(plain.data()), n, &answer));
      std::string address = answer.download_addr();
      if (!address.empty()) address[7] = 'X';  // http://Xownloads.example/...
      answer.set_download_addr(address);
      std::string changed;
      std::string enciphered;
      EXPECT_TRUE(EncodeMessage(answer, &changed));
      EXPECT_TRUE(EncipherBody(changed, kCompiledEnvelopeKey, &enciphered));
      std::string out;
      AppendBlock(&out, 0, header);
      AppendBlockHeader(
          &out, {static_cast<std::uint32_t>(enciphered.size()), ReadBlockHeader(b).block_type});
      return Reply(HttpResponse(out + enciphered));
    }
    if (mode_ == Relay::kStatus100) {
      // Asks for a new hello in the service's signed reply: obeyed, it would keep the
      // call busy until its limit.
      header.set_status(100);
      std::string out;
      AppendBlock(&out, 0, header);
      return Reply(HttpResponse(out + body_block));
    }
    if (mode_ == Relay::kReplay) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!kept_header_.has_command()) {
        kept_header_ = header;
        kept_body_block_ = body_block;
      } else {
        CommonHeader replayed = kept_header_;
        replayed.set_sequence(header.sequence());
        std::string out;
        AppendBlock(&out, 0, replayed);
        return Reply(HttpResponse(out + kept_body_block_));
      }
    }
    return Reply(HttpResponse(packet));
  }

  std::string service_ip_;
  Relay mode_;
  std::mutex mutex_;
  CommonHeader kept_header_;
  std::string kept_body_block_;
  Peer peer_;  // last: its threads stop before the members above go
};

class SignedRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    key_file_ = dir_ + "/signing.key";
    std::ofstream(key_file_) << TARVO_DEV_REPLY_SIGNING_SEED << "\n";
    ASSERT_EQ(::chmod(key_file_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A signing service on TestIp(n) whose signatures are for the server text `signed_for`.
  std::unique_ptr<ServiceProgram> Signing(int n, const std::string& signed_for) {
    return std::make_unique<ServiceProgram>(
        TestIp(n),
        std::vector<std::string>{"--signing-key-file", key_file_, "--signed-server", signed_for});
  }
  std::string dir_;
  std::string key_file_;
};

std::int32_t Addr(const Library& lib, const std::string& ip, std::int32_t kind,
                  std::uint32_t number, const char* text, std::string* out) {
  std::uint8_t buffer[256] = {};
  std::uint32_t size = sizeof buffer;
  const std::int32_t result =
      kind <= 6 ? lib.download_addr(1, ip.c_str(), kind, number, 10000, buffer, &size)
                : lib.download_addr_v2(1, ip.c_str(), kind, text, 10000, buffer, &size);
  out->assign(reinterpret_cast<const char*>(buffer), result == 0 ? size : 0);
  return result;
}

TEST_F(SignedRelayTest, SignedRepliesPassAndTamperedOnesAreRefused) {
  const std::string relay_ip = TestIp(22);
  const auto service = Signing(21, relay_ip);
  ASSERT_TRUE(service->ok());
  const Library& lib = DevKeyLibrary();
  {
    RelayPeer relay(relay_ip.c_str(), TestIp(21), Relay::kPass);
    ASSERT_TRUE(relay.peer().ok());
    const struct {
      std::int32_t kind;
      std::uint32_t number;
      const char* text;
      const char* address;
    } kinds[] = {
        {1, 0, nullptr, "kind1/client-setup.exe"}, {2, 5, nullptr, "kind2/update-5.zip"},
        {3, 1, nullptr, "kind3/plugin-1.dll"},     {4, 2, nullptr, "kind4/skin-2.pak"},
        {5, 3, nullptr, "kind5/language-3.dat"},   {6, 4, nullptr, "kind6/patch-4.bin"},
        {7, 0, nullptr, "kind7/manifest.xml"},     {8, 0, "setup", "kind8/setup.msi"},
        {9, 0, "readme", "kind9/readme.txt"},      {10, 0, "tools", "kind10/tools.cab"},
    };
    for (const auto& k : kinds) {
      std::string text;
      EXPECT_EQ(Addr(lib, relay_ip, k.kind, k.number, k.text, &text), 0) << "kind " << k.kind;
      EXPECT_EQ(text, std::string("http://downloads.example/") + k.address);
    }
    // The library without the key, through the same relay: today's requests, no nonce.
    std::string text;
    EXPECT_EQ(Addr(TheLibrary(), relay_ip, 2, 5, nullptr, &text), 0);
    EXPECT_FALSE(relay.peer().Requests().back().header.has_reply_nonce());
    EXPECT_TRUE(relay.peer().Requests().at(1).header.has_reply_nonce());  // after a hello
  }
  struct Row {
    Relay mode;
    const char* note;
  };
  for (const Row& row : {Row{Relay::kChangeAddress, "one address byte changed"},
                         Row{Relay::kReplay, "an earlier reply replayed"},
                         Row{Relay::kStatus100, "status 0 turned into 100"}}) {
    RelayPeer relay(relay_ip.c_str(), TestIp(21), row.mode);
    ASSERT_TRUE(relay.peer().ok());
    std::string text;
    if (row.mode == Relay::kReplay) {
      ASSERT_EQ(Addr(lib, relay_ip, 2, 5, nullptr, &text), 0);  // the reply the relay keeps
    }
    EXPECT_EQ(Addr(lib, relay_ip, 3, 1, nullptr, &text), TARVORPC_E_REPLY_UNSIGNED) << row.note;
    EXPECT_EQ(text, "") << row.note;
  }
}

// The service's own status 100 (an echo text it handed out already stale) is signed:
// the library says hello again and the call succeeds.
TEST_F(SignedRelayTest, ObeysTheServicesSignedStatus100) {
  ServiceProgram service(TestIp(25), {"--signing-key-file", key_file_, "--signed-server",
                                      TestIp(25), "--stale-echo-texts", "1"});
  ASSERT_TRUE(service.ok());
  std::string text;
  EXPECT_EQ(Addr(DevKeyLibrary(), TestIp(25), 2, 5, nullptr, &text), 0);
  EXPECT_EQ(text, "http://downloads.example/kind2/update-5.zip");
}

// The signature is for the server text the host called: a reply signed for another
// name of the same key's service is refused, and so is one from a service that does
// not sign.
TEST_F(SignedRelayTest, RefusesRepliesSignedForAnotherServerOrNotAtAll) {
  const auto elsewhere = Signing(23, "updates.example");
  ServiceProgram unsigned_service(TestIp(24), {});
  ASSERT_TRUE(elsewhere->ok());
  ASSERT_TRUE(unsigned_service.ok());
  std::string text;
  EXPECT_EQ(Addr(DevKeyLibrary(), TestIp(23), 1, 0, nullptr, &text), TARVORPC_E_REPLY_UNSIGNED);
  EXPECT_EQ(Addr(DevKeyLibrary(), TestIp(24), 1, 0, nullptr, &text), TARVORPC_E_REPLY_UNSIGNED);
  EXPECT_EQ(Addr(TheLibrary(), TestIp(24), 1, 0, nullptr, &text), 0);
}

}  // namespace
}  // namespace tarvo::testing
