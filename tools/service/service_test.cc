// tarvo-service in this process on loopback, asked through the shipped library
// (loaded as tarvo-rpc loads it) and through raw sockets for what the library
// never sends.
#include "tools/service/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "http/response.h"
#include "tests/library.h"
#include "tests/loopback.h"
#include "tools/service/connection.h"
#include "tools/service/responder.h"
#include "tools/service/service_testing.h"
#include "wire/promotion.pb.h"

namespace tarvo::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testing::ReplyPacketParts;
using testing::RequestPacket;
using testing::SplitReply;

// The library under test, with connection reuse off: these tests count the connections
// the service holds, and a connection the library kept for its next call would be one.
const LoadedLibrary& Library() {
  static const LoadedLibrary& library = []() -> const LoadedLibrary& {
    const LoadedLibrary& loaded = tarvo::testing::TheLibrary();
    loaded.set_option("connection_reuse", "off");
    return loaded;
  }();
  return library;
}

Catalog SampleCatalog() {
  Catalog c;
  std::string error;
  EXPECT_TRUE(Catalog::Load(TARVO_SAMPLE_CATALOG, &c, &error)) << error;
  return c;
}

// Every read of these tests waits at most this long, so that a service that
// stops answering fails the test at once, at the read that waited.
constexpr int kReadBoundMs = 5000;

// A service on `ip`:80 running on a thread of its own until Stop().
class RunningService {
 public:
  RunningService(const char* ip, ServiceOptions options) : ip_(ip) {
    options.address = ip;
    options.port = 80;
    options.log = &log_;
    service_ = std::make_unique<Service>(std::move(options));
    ok_ = service_->Listen(&error_);
    if (ok_) {
      thread_ = std::thread([this] {
        service_->Run();
        returned_.store(true);
      });
    }
  }
  ~RunningService() { Stop(); }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const char* ip() const { return ip_; }
  const Service& service() const { return *service_; }

  // Waits (bounded) until the service holds `n` connections; false when it
  // still holds another number after a few seconds.
  bool WaitForOpenConnections(std::size_t n) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
    while (service_->open_connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    service_->Stop();
    thread_.join();
  }

  Service& mutable_service() { return *service_; }

  // Waits (bounded by `ms`) until Run() has returned by itself.
  bool WaitUntilReturned(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!returned_.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
    return true;
  }

  // The log, once the service has stopped (the loop thread writes it until
  // then).
  std::string StoppedLog() {
    Stop();
    return log_.str();
  }

 private:
  const char* ip_;
  std::ostringstream log_;
  std::unique_ptr<Service> service_;
  bool ok_ = false;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

ServiceOptions WithCatalog(Catalog catalog) {
  ServiceOptions o;
  o.key = kCompiledEnvelopeKey;
  o.catalog = std::move(catalog);
  return o;
}

// --- A raw client, for requests the library would never send. ---

std::string Post(const std::string& packet,
                 const std::string& extra_fields = "") {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(packet.size()) +
         "\r\nHost: t\r\n" + extra_fields + "\r\n" + packet;
}

// Waits until `s` has bytes (or an end) to read; false after kReadBoundMs.
bool WaitReadable(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, kReadBoundMs) == 1) return true;
  ADD_FAILURE() << "nothing to read within " << kReadBoundMs << " ms";
  return false;
}

// `n` distinct fields, each a line.
std::string ManyFields(int n) {
  std::string fields;
  for (int i = 0; i < n; ++i)
    fields += "X-Field-" + std::to_string(i) + ": value\r\n";
  return fields;
}

struct HttpReply {
  bool complete = false;
  bool timed_out = false;
  int status = 0;
  std::string head;
  std::string body;
};

// Reads one response; `complete` is false when the connection ended first.
HttpReply ReadReply(tcp::socket& s, std::string* pending) {
  HttpReply r;
  char chunk[4096];
  for (;;) {
    kelo::http::response head;
    head.reset();
    const std::int32_t h =
        head.parse(pending->data(), static_cast<std::int32_t>(pending->size()));
    if (h > 0 && head.content_length() >= 0 &&
        pending->size() >=
            static_cast<std::size_t>(h) +
                static_cast<std::size_t>(head.content_length())) {
      r.complete = true;
      r.status = head.status;
      r.head = pending->substr(0, static_cast<std::size_t>(h));
      r.body = pending->substr(static_cast<std::size_t>(h),
                               static_cast<std::size_t>(head.content_length()));
      pending->erase(0, static_cast<std::size_t>(h) + r.body.size());
      return r;
    }
    if (!WaitReadable(s)) {
      r.timed_out = true;
      return r;
    }
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(chunk), ec);
    if (ec) return r;
    pending->append(chunk, n);
  }
}

// True when the peer has closed the connection (nothing more arrives).
bool ReadsEndOfStream(tcp::socket& s) {
  if (!WaitReadable(s)) return false;
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Reads `count` answers and checks they carry the sequence numbers from
// `first` on, in order.
void ExpectAnswersInOrder(tcp::socket& s, std::uint32_t first,
                          std::uint32_t count) {
  std::string pending;
  for (std::uint32_t i = 0; i < count; ++i) {
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << "answer " << i;
    ASSERT_EQ(SplitReply(reply.body).header.sequence(), first + i);
  }
}

tcp::socket Connect(asio::io_context& io, const char* ip) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(ip), 80));
  return s;
}

// Sends `bytes` on a connection of its own and reads one answer: its status, or 0
// when no whole answer came.
int StatusOnNewConnection(asio::io_context& io, const char* ip, const std::string& bytes) {
  tcp::socket s = Connect(io, ip);
  // A refusal may close the connection before all of a large request is
  // written; the answer is read all the same.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string pending;
  const HttpReply reply = ReadReply(s, &pending);
  return reply.complete ? reply.status : 0;
}

// --- Through the library. ---

TEST(ServiceTest, AnswersEveryKindFromTheCatalog) {
  RunningService service(tarvo::testing::TestIp(20), WithCatalog(SampleCatalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  const Catalog catalog = SampleCatalog();
  struct Row {
    int kind;
    std::uint32_t number;
    const char* text;
  } rows[] = {{1, 0, nullptr},  {2, 5, nullptr},  {3, 1, nullptr},
              {4, 2, nullptr},  {5, 3, nullptr},  {6, 4, nullptr},
              {7, 0, nullptr},  {8, 0, "setup"},  {9, 0, "readme"},
              {10, 0, "tools"}, {2, 77, nullptr},  // no entry of its own: the
                                                   // kind-wide entry answers
              {3, 77, nullptr},  // no entry at all: an empty address
              {8, 0, "nothing"}};
  for (const Row& r : rows) {
    CatalogQuery q;
    q.kind = static_cast<std::uint32_t>(r.kind);
    q.has_number = r.kind >= 2 && r.kind <= 6;
    q.number = r.number;
    q.has_text = r.text != nullptr;
    q.text = r.text != nullptr ? r.text : "";
    const CatalogAnswer* expected = catalog.Find(q);

    std::uint8_t buffer[512];
    std::uint32_t size = sizeof buffer;
    const std::int32_t result =
        r.kind <= 6 ? Library().download_addr(1, service.ip(), r.kind, r.number,
                                              10000, buffer, &size)
                    : Library().download_addr_v2(1, service.ip(), r.kind,
                                                 r.text, 10000, buffer, &size);
    ASSERT_EQ(result, TARVORPC_OK) << "kind " << r.kind;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size),
              expected != nullptr ? expected->address : std::string())
        << "kind " << r.kind << " number " << r.number;
  }
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("kind=3 number=77 -> no entry"), std::string::npos) << log;
  EXPECT_NE(log.find("kind=8 text=\"setup\\x00\" -> "), std::string::npos)
      << log;
}

TEST(ServiceTest, EchoesTheBodyOfOtherCommands) {
  RunningService service(tarvo::testing::TestIp(21), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  struct Seen {
    int calls = 0;
    std::uint32_t command = 0, body_type = 0, status = 0;
    std::string body;
  } seen;
  const auto on_reply = [](std::uint32_t command, std::uint32_t body_type,
                           const void* data, std::uint32_t length, void* user,
                           std::uint32_t status) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->command = command;
    s->body_type = body_type;
    s->status = status;
    s->body.assign(static_cast<const char*>(data), length);
  };
  const std::string body("any\0bytes\xff", 10);
  ASSERT_EQ(Library().create_rpc(3, service.ip(), 5, 0x1234, body.data(),
                                 static_cast<std::uint32_t>(body.size()), &seen,
                                 10000, on_reply),
            TARVORPC_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.command, 5u);
  EXPECT_EQ(seen.body_type, 0x1234u);
  EXPECT_EQ(seen.status, 0u);
  EXPECT_EQ(seen.body, body);

  // An empty body comes back empty.
  seen = Seen();
  ASSERT_EQ(Library().create_rpc(3, service.ip(), 6, 0, nullptr, 0, &seen,
                                 10000, on_reply),
            TARVORPC_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 0u);
  EXPECT_EQ(seen.body, "");
}

TEST(ServiceTest, StaleEchoTextMakesTheHostSayHelloAgain) {
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.born_stale_echo_texts = 1;
  RunningService service(tarvo::testing::TestIp(22), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  std::uint8_t buffer[256];
  std::uint32_t size = sizeof buffer;
  ASSERT_EQ(
      Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size),
      TARVORPC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size),
            "http://downloads.example/kind1/client-setup.exe");

  // One connection: hello, the request refused as stale, a second hello, the
  // request.
  const std::string log = service.StoppedLog();
  const std::size_t hello1 = log.find("conn=0 command=0 ");
  const std::size_t stale = log.find("conn=0 command=8 ", hello1);
  const std::size_t hello2 = log.find("conn=0 command=0 ", stale);
  const std::size_t answer = log.find("conn=0 command=8 ", hello2);
  ASSERT_NE(answer, std::string::npos) << log;
  const std::string refused = log.substr(stale, log.find('\n', stale) - stale);
  EXPECT_NE(refused.find("status=100 stale echo text"), std::string::npos)
      << refused;
  EXPECT_NE(log.find("status=0 kind=1 -> ", answer), std::string::npos) << log;
  EXPECT_EQ(log.find("conn=1"), std::string::npos) << log;
}

TEST(ServiceTest, BodyEncipheredWithAnotherKeyGetsStatus3) {
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.key = EnvelopeKey{};  // not the library's key
  RunningService service(tarvo::testing::TestIp(27), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  // The reply carries no envelope, so the host sees the status whatever its key.
  struct Seen {
    int calls = 0;
    std::uint32_t status = 0;
    std::string body;
  } seen;
  const auto on_reply = [](std::uint32_t, std::uint32_t, const void*, std::uint32_t length,
                           void* user, std::uint32_t status) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->status = status;
    s->body.resize(length);
  };
  ASSERT_EQ(Library().create_rpc(1, service.ip(), 5, 0, "abc", 3, &seen, 10000, on_reply),
            TARVORPC_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, kStatusKeyMismatch);
  EXPECT_EQ(seen.body, "");
  std::uint8_t buffer[256];
  std::uint32_t size = sizeof buffer;
  // The library turns a nonzero status into an empty text.
  ASSERT_EQ(
      Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size),
      TARVORPC_OK);
  EXPECT_EQ(size, 0u);
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("status=3 body does not decipher"), std::string::npos) << log;
}

// --- Raw requests. ---

TEST(ServiceTest, UnknownEchoTextGetsStatus100AndAHelloMendsIt) {
  RunningService service(tarvo::testing::TestIp(23), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  std::string pending;

  struct Step {
    std::uint32_t command;
    std::string echo;  // "*": the echo text of the last hello
    std::uint32_t status;
  } steps[] = {{5, "", 100}, {5, "made-up", 100}, {0, "", 0}, {5, "*", 0}};
  std::string echo;
  std::uint32_t seq = 2000;
  for (const Step& step : steps) {
    const std::string sent_echo = step.echo == "*" ? echo : step.echo;
    asio::write(s, asio::buffer(
                       Post(RequestPacket(step.command, seq, sent_echo,
                                          step.command == 0 ? "" : "abc", 9))));
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete)
        << "command " << step.command << " echo " << sent_echo;
    EXPECT_EQ(reply.status, 200);
    const ReplyPacketParts parts = SplitReply(reply.body);
    ASSERT_TRUE(parts.ok);
    EXPECT_EQ(parts.header.sequence(), seq);
    EXPECT_EQ(parts.header.command(), step.command);
    EXPECT_EQ(parts.header.status(), step.status)
        << "echo \"" << sent_echo << "\"";
    if (step.command == 0) {
      echo = parts.header.echo_text();
      EXPECT_EQ(echo.size(), 16u);
    }
    if (step.status == 0 && step.command != 0) {
      EXPECT_EQ(parts.body, "abc");
    }
    ++seq;
  }
}

TEST(ServiceTest, MalformedRequestsCloseOnlyTheirConnection) {
  RunningService service(tarvo::testing::TestIp(24), WithCatalog(SampleCatalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  struct Row {
    std::string bytes;
    int status;
  } rows[] = {
      {"get / HTTP/1.1\r\n\r\n", 400},  // the method must be upper case
      {"POST / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 405},
      {"POST / HTTP/1.1\r\nHost: t\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2098653\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},  // not a packet
      {Post(RequestPacket(0, 1, "", "", 0).substr(0, 20)), 400},   // truncated packet
      {Post(RequestPacket(0, 1, "", "", 0) + "x"), 400},           // a byte after the body block
      {"POST / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'), 400},  // head never ends
      {"POST / HTTP/1.1\r\n" + ManyFields(101), 431},
  };
  asio::io_context io;
  for (const Row& r : rows) {
    tcp::socket s = Connect(io, service.ip());
    asio::write(s, asio::buffer(r.bytes));
    std::string pending;
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << r.bytes.substr(0, 60);
    EXPECT_EQ(reply.status, r.status) << r.bytes.substr(0, 60);
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(ReadsEndOfStream(s)) << r.bytes.substr(0, 60);
  }
  // A connection that asks to be closed gets its answer first.
  {
    tcp::socket s = Connect(io, service.ip());
    asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0),
                                     "Connection: close\r\n")));
    std::string pending;
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete);
    EXPECT_TRUE(SplitReply(reply.body).ok);
    EXPECT_TRUE(ReadsEndOfStream(s));
  }
  // Two requests written at once are answered in order on the same connection.
  {
    tcp::socket s = Connect(io, service.ip());
    asio::write(s, asio::buffer(Post(RequestPacket(0, 11, "", "", 0)) +
                                Post(RequestPacket(0, 12, "", "", 0))));
    ExpectAnswersInOrder(s, 11, 2);
  }
  // The service carries on.
  std::uint8_t buffer[256];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(
      Library().download_addr(1, service.ip(), 7, 0, 10000, buffer, &size),
      1000);
  EXPECT_EQ(
      Library().download_addr_v2(1, service.ip(), 7, "", 10000, buffer, &size),
      TARVORPC_OK);
  EXPECT_GT(size, 0u);
}

TEST(ServiceTest, ServesAThousandConcurrentConnections) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr std::size_t kConnections = 1000;
  if (limit.rlim_cur < 2 * kConnections + 100 &&
      limit.rlim_max >= 2 * kConnections + 100) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2 * kConnections + 100)
    GTEST_SKIP() << "descriptor limit too low";

  RunningService service(tarvo::testing::TestIp(25), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  sockets.reserve(kConnections);
  for (std::size_t i = 0; i < kConnections; ++i)
    sockets.push_back(Connect(io, service.ip()));
  // Every connection is open before any is answered.
  for (std::size_t i = 0; i < kConnections; ++i) {
    asio::write(sockets[i], asio::buffer(Post(RequestPacket(
                                0, static_cast<std::uint32_t>(i), "", "", 0))));
  }
  std::set<std::string> echo_texts;
  for (std::size_t i = 0; i < kConnections; ++i) {
    std::string pending;
    const HttpReply reply = ReadReply(sockets[i], &pending);
    ASSERT_TRUE(reply.complete) << "connection " << i;
    const ReplyPacketParts parts = SplitReply(reply.body);
    ASSERT_TRUE(parts.ok) << "connection " << i;
    EXPECT_EQ(parts.header.sequence(), i);
    echo_texts.insert(parts.header.echo_text());
  }
  EXPECT_EQ(echo_texts.size(), kConnections);  // each hello gets a fresh text
  // Keep-alive: each connection takes a second request.
  for (std::size_t i = 0; i < kConnections; i += 97) {
    asio::write(sockets[i],
                asio::buffer(Post(RequestPacket(0, 5000, "", "", 0))));
    std::string pending;
    ASSERT_TRUE(ReadReply(sockets[i], &pending).complete) << "connection " << i;
  }
  sockets.clear();
  std::uint8_t buffer[64];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(
      Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size),
      TARVORPC_OK);
}

TEST(ServiceTest, ForgetsEveryConnectionOnceItCloses) {
  RunningService service(tarvo::testing::TestIp(18), WithCatalog(SampleCatalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  std::uint8_t buffer[256];
  for (int i = 0; i < 3; ++i) {
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(
        Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size),
        TARVORPC_OK);
  }
  asio::io_context io;
  {
    // Closed by the service: a malformed head, and a request asking for it.
    tcp::socket bad = Connect(io, service.ip());
    asio::write(bad, asio::buffer(std::string("get / HTTP/1.1\r\n\r\n")));
    tcp::socket closing = Connect(io, service.ip());
    asio::write(closing, asio::buffer(Post(RequestPacket(0, 1, "", "", 0),
                                           "Connection: close\r\n")));
    // Closed by the client: in the middle of a head, and after an answer.
    tcp::socket half = Connect(io, service.ip());
    asio::write(half, asio::buffer(std::string("POST / HTTP/1.1\r\nHo")));
    tcp::socket answered = Connect(io, service.ip());
    asio::write(answered, asio::buffer(Post(RequestPacket(0, 2, "", "", 0))));
    for (tcp::socket* s : {&bad, &closing, &answered}) {
      std::string pending;
      ASSERT_TRUE(ReadReply(*s, &pending).complete);
    }
    EXPECT_TRUE(ReadsEndOfStream(bad));
    EXPECT_TRUE(ReadsEndOfStream(closing));
    EXPECT_TRUE(service.WaitForOpenConnections(2))
        << service.service().open_connections();
  }
  EXPECT_TRUE(service.WaitForOpenConnections(0))
      << service.service().open_connections() << " connections still held";
}

TEST(ServiceTest, AnswersARequestThatArrivesAByteAtATime) {
  RunningService service(tarvo::testing::TestIp(17), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  s.set_option(tcp::no_delay(true));
  // A head of many fields, so that parsing it anew on each byte would show.
  std::string request = Post(RequestPacket(0, 31, "", "", 0), ManyFields(90));
  request += Post(RequestPacket(0, 32, "", "", 0));  // and the next one
  for (char c : request) asio::write(s, asio::buffer(&c, 1));
  ExpectAnswersInOrder(s, 31, 2);
}

// Sends `bytes` a few at a time, `gap_ms` apart, until the service closes the
// connection or everything is sent; the milliseconds it took to close, or -1
// when it never did.
long TrickleUntilClosed(tcp::socket& s, const std::string& bytes, int gap_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes.substr(at, 4)), ec);
    pollfd p{s.native_handle(), POLLIN, 0};
    if (ec || ::poll(&p, 1, gap_ms) == 1) {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  return -1;
}

TEST(ServiceTest, SlowHeadsAndBodiesAreCutOffHoweverTheyTrickle) {
  ServiceOptions options = WithCatalog(Catalog());
  options.head_timeout = std::chrono::seconds(1);
  options.body_timeout = std::chrono::seconds(1);
  options.body_min_rate_bytes_per_s = 1000;
  RunningService service(tarvo::testing::TestIp(16), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  const std::string head_only =
      "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(4000, 'x');
  const std::string body = Post(std::string(3000, 'b'));
  struct Row {
    const char* note;
    std::string at_once;  // sent first, in one piece
    std::string bytes;    // then trickled
    const char* logged;
  } rows[] = {
      {"a head that never ends", "", head_only, "request head not complete"},
      {"a body at 40 bytes a second", body.substr(0, body.size() - 3000),
       body.substr(body.size() - 3000), "request body too slow"},
  };
  asio::io_context io;
  for (const Row& r : rows) {
    tcp::socket s = Connect(io, service.ip());
    asio::write(s, asio::buffer(r.at_once));
    // 4 bytes every 100 ms: every byte is new, but the whole would take over
    // 60 s.
    const long closed_after_ms = TrickleUntilClosed(s, r.bytes, 100);
    EXPECT_GE(closed_after_ms, 900) << r.note;
    EXPECT_LT(closed_after_ms, 8000) << r.note;
  }
  // A body that keeps well above the minimum rate gets through, however far past
  // the body timeout it runs: 500 bytes every 100 ms, each earning 500 ms more.
  {
    tcp::socket s = Connect(io, service.ip());
    const std::string body_bytes(15000, 'r');
    const std::string request = Post(RequestPacket(5, 1, "", body_bytes, 0));
    const std::size_t head_end = request.find("\r\n\r\n") + 4;
    asio::write(s, asio::buffer(request.data(), head_end));
    for (std::size_t at = head_end; at < request.size(); at += 500) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      asio::write(
          s, asio::buffer(request.data() + at, std::min<std::size_t>(500, request.size() - at)));
    }
    std::string pending;
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << "a steady body was cut off";
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(SplitReply(reply.body).ok);
  }
  // A normal request is still answered.
  std::uint8_t buffer[64];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size),
            TARVORPC_OK);
  const std::string log = service.StoppedLog();
  for (const Row& r : rows)
    EXPECT_NE(log.find(r.logged), std::string::npos) << r.note << "\n" << log;
}

TEST(ServiceTest, ConnectionsPastTheLimitsGet503) {
  struct Row {
    const char* note;
    std::size_t total;
    std::size_t per_address;
    const char* logged;
  } rows[] = {
      {"total", 2, 100, "(--max-connections)"},
      {"per address", 100, 2, "(--max-connections-per-address)"},
  };
  for (const Row& r : rows) {
    ServiceOptions options = WithCatalog(Catalog());
    options.max_connections = r.total;
    options.max_connections_per_address = r.per_address;
    // Requests this fresh are never closed for a new connection, however slow
    // (the next test shows the slow ones are).
    options.slow_request_age = std::chrono::seconds(600);
    RunningService service(tarvo::testing::TestIp(15), std::move(options));
    ASSERT_TRUE(service.ok()) << service.error();
    asio::io_context io;
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(Connect(io, service.ip()));
      // Answered and busy with the start of its next request, written in the
      // same piece: not idle, so not closed to make room.
      asio::write(held.back(),
                  asio::buffer(Post(RequestPacket(0, 1, "", "", 0)) + "POST / HTTP/1.1\r\n"));
      std::string pending;
      ASSERT_TRUE(ReadReply(held.back(), &pending).complete) << r.note;
    }
    {
      tcp::socket over = Connect(io, service.ip());
      std::string pending;
      const HttpReply reply = ReadReply(over, &pending);
      ASSERT_TRUE(reply.complete) << r.note;
      EXPECT_EQ(reply.status, 503) << r.note;
      EXPECT_TRUE(ReadsEndOfStream(over)) << r.note;
    }
    // Room again once one closes.
    held.pop_back();
    ASSERT_TRUE(service.WaitForOpenConnections(1)) << r.note;
    tcp::socket again = Connect(io, service.ip());
    asio::write(again, asio::buffer(Post(RequestPacket(0, 2, "", "", 0))));
    std::string pending;
    const HttpReply reply = ReadReply(again, &pending);
    ASSERT_TRUE(reply.complete) << r.note;
    EXPECT_EQ(reply.status, 200) << r.note;
    const std::string log = service.StoppedLog();
    EXPECT_NE(log.find(r.logged), std::string::npos) << r.note << "\n" << log;
  }
}

TEST(ServiceTest, AtTheCapTheSlowestLongIncompleteRequestMakesRoom) {
  ServiceOptions options = WithCatalog(Catalog());
  options.max_connections = 3;
  options.slow_request_age = std::chrono::milliseconds(300);
  RunningService service(tarvo::testing::TestIp(76), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  // Every slot held by a head sent in part, the first with the fewest bytes.
  std::vector<tcp::socket> held;
  for (const char* part : {"PO", "POST / HTTP/1.1\r\nHo", "POST / HTTP/1.1\r\nHost: t\r\n"}) {
    held.push_back(Connect(io, service.ip()));
    asio::write(held.back(), asio::buffer(std::string(part)));
  }
  ASSERT_TRUE(service.WaitForOpenConnections(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // A host's call gets a slot: the slowest of the long incomplete ones gives it up.
  std::uint8_t buffer[64];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
  EXPECT_TRUE(ReadsEndOfStream(held[0]));
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("slow incomplete request closed to make room for a new connection"),
            std::string::npos)
      << log;
}

TEST(ServiceTest, LargeRequestsPastTheBufferedBudgetShedStalledOnesOrGet503) {
  ServiceOptions options = WithCatalog(Catalog());
  options.max_buffered_bytes = 150 * 1024;
  RunningService service(tarvo::testing::TestIp(14), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  const std::string big = RequestPacket(5, 1, "", std::string(100 * 1024, 'b'), 0);
  // The first large body is admitted and held half sent.
  tcp::socket first = Connect(io, service.ip());
  const std::string first_request = Post(big);
  asio::write(first, asio::buffer(first_request.substr(0, 1000)));
  ASSERT_TRUE(service.WaitForOpenConnections(1));
  // One event loop serves both: once a request sent later on another
  // connection is answered, the first head has been read and its room taken.
  ASSERT_NE(StatusOnNewConnection(io, service.ip(), Post(RequestPacket(0, 2, "", "", 0))), 0);
  // A large head is charged too; heads do not push others out.
  ASSERT_EQ(StatusOnNewConnection(io, service.ip(),
                                  "POST / HTTP/1.1\r\nX-Long: " + std::string(40000, 'h')),
            503);
  // A small body still gets through.
  ASSERT_EQ(StatusOnNewConnection(io, service.ip(), Post(RequestPacket(0, 3, "", "abc", 0))), 200);
  // A second large body closes the stalled first to make room.
  ASSERT_EQ(StatusOnNewConnection(io, service.ip(), Post(big)), 200);
  EXPECT_TRUE(ReadsEndOfStream(first));
  // A body that could never fit is refused at once.
  EXPECT_EQ(StatusOnNewConnection(io, service.ip(),
                                  Post(RequestPacket(5, 4, "", std::string(160 * 1024, 'c'), 0))),
            503);
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("stalled partial request closed"), std::string::npos) << log;
  EXPECT_NE(log.find("(--max-buffered-bytes)"), std::string::npos) << log;
}

TEST(ServiceTest, AnswersEveryPipelinedRequestOfAClientThatReadsLate) {
  RunningService service(tarvo::testing::TestIp(13), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  // Far more answers than the kernel holds unread: the service has to stop
  // answering and resume once they are read.
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  constexpr std::uint32_t kRequests = 600;
  std::string requests;
  for (std::uint32_t i = 0; i < kRequests; ++i)
    requests += Post(RequestPacket(0, i, "", "", 0));
  asio::write(s, asio::buffer(requests));
  ExpectAnswersInOrder(s, 0, kRequests);
}

TEST(ServiceTest, StopClosesOpenConnections) {
  RunningService service(tarvo::testing::TestIp(28), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
  std::string pending;
  ASSERT_TRUE(
      ReadReply(s, &pending).complete);  // the connection is surely accepted
  service.Stop();
  EXPECT_TRUE(ReadsEndOfStream(s));
}

// --- Draining. ---

// The echo text a hello on `s` gets.
std::string Hello(tcp::socket& s, std::string* pending) {
  asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
  const HttpReply reply = ReadReply(s, pending);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.head.find("Connection: close"), std::string::npos) << "a hello's call goes on";
  return SplitReply(reply.body).header.echo_text();
}

bool Closes(const HttpReply& reply) {
  return reply.head.find("Connection: close") != std::string::npos;
}

bool WaitFor(const std::function<bool()>& done);  // below: waits, bounded, until `done`

TEST(ServiceTest, DrainFinishesEveryCallBegunBeforeItAndThenReturns) {
  ServiceOptions options = WithCatalog(Catalog());
  options.threads = 2;
  options.drain_timeout = std::chrono::seconds(120);
  RunningService service(tarvo::testing::TestIp(66), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  const std::string small(100, 's');
  const std::string large(1 << 20, 'L');
  // Where each call stands when the drain begins.
  enum Stage { kConnected, kHelloAnswered, kHalfHead, kHalfBody };
  struct Row {
    const char* note;
    Stage stage;
    const std::string& body;
  } rows[] = {
      {"connected, nothing sent yet", kConnected, small},
      {"hello answered, small request to come", kHelloAnswered, small},
      {"hello answered, 1 MB request to come", kHelloAnswered, large},
      {"half of the request head sent", kHalfHead, small},
      {"half of a 1 MB body sent", kHalfBody, large},
  };
  struct Call {
    explicit Call(tcp::socket socket) : s(std::move(socket)) {}
    tcp::socket s;
    std::string pending;
    std::string echo_text;
    std::string request;
    std::size_t sent = 0;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (const Row& r : rows) {
    auto c = std::make_unique<Call>(Connect(io, service.ip()));
    if (r.stage != kConnected) c->echo_text = Hello(c->s, &c->pending);
    c->request = Post(RequestPacket(5, 2, c->echo_text, r.body, 0));
    if (r.stage == kHalfHead) c->sent = 20;
    if (r.stage == kHalfBody) c->sent = c->request.size() / 2;
    asio::write(c->s, asio::buffer(c->request.data(), c->sent));
    calls.push_back(std::move(c));
  }
  // A connection whose last answer went to a request is closed at once.
  tcp::socket done = Connect(io, service.ip());
  std::string done_pending;
  const std::string done_text = Hello(done, &done_pending);
  asio::write(done, asio::buffer(Post(RequestPacket(5, 2, done_text, small, 0))));
  ASSERT_TRUE(ReadReply(done, &done_pending).complete);
  // A balancer's connection, open before the drain.
  tcp::socket check = Connect(io, service.ip());
  ASSERT_TRUE(service.WaitForOpenConnections(std::size(rows) + 2));

  service.mutable_service().Drain();
  EXPECT_TRUE(service.service().draining());
  EXPECT_TRUE(ReadsEndOfStream(done));
  // No new connection is taken once the loops have closed their listeners (on a slow
  // machine a connect just after Drain() may still find a listener open).
  EXPECT_TRUE(WaitFor([&] {
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::make_address(service.ip()), 80), ec);
    return static_cast<bool>(ec);
  })) << "connections are still accepted after the drain began";

  asio::write(check, asio::buffer("GET /health HTTP/1.0\r\n\r\n", 24));
  std::string check_pending;
  const HttpReply health = ReadReply(check, &check_pending);
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "draining\n");

  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& c = *calls[i];
    const Row& r = rows[i];
    if (r.stage == kConnected) {
      c.echo_text = Hello(c.s, &c.pending);  // kept open: its request follows
      c.request = Post(RequestPacket(5, 2, c.echo_text, r.body, 0));
    }
    asio::write(c.s, asio::buffer(c.request.data() + c.sent, c.request.size() - c.sent));
    const HttpReply reply = ReadReply(c.s, &c.pending);
    ASSERT_TRUE(reply.complete) << r.note;
    EXPECT_EQ(reply.status, 200) << r.note;
    EXPECT_TRUE(Closes(reply)) << r.note;
    const ReplyPacketParts parts = SplitReply(reply.body);
    EXPECT_EQ(parts.header.status(), kStatusOk) << r.note;
    EXPECT_TRUE(parts.body == r.body) << r.note;
  }
  for (auto& c : calls) c->s.close();
  check.close();
  ASSERT_TRUE(service.WaitUntilReturned(60000)) << "still running after its last call";
  EXPECT_NE(service.StoppedLog().find("drained: every connection done"), std::string::npos);
}

TEST(ServiceTest, DrainCutsWhatIsLeftAtItsTimeoutOrASecondSignal) {
  for (const bool second_signal : {false, true}) {
    ServiceOptions options = WithCatalog(Catalog());
    options.drain_timeout = std::chrono::seconds(second_signal ? 600 : 1);
    RunningService service(tarvo::testing::TestIp(67), std::move(options));
    ASSERT_TRUE(service.ok()) << service.error();
    asio::io_context io;
    // A body that stalls half sent, well inside its own time limit.
    tcp::socket stalled = Connect(io, service.ip());
    const std::string request = Post(RequestPacket(5, 2, "", std::string(10000, 'b'), 0));
    asio::write(stalled, asio::buffer(request.data(), request.size() / 2));
    ASSERT_TRUE(service.WaitForOpenConnections(1));
    service.mutable_service().Drain();
    if (second_signal) service.mutable_service().Drain();
    ASSERT_TRUE(service.WaitUntilReturned(30000)) << second_signal;
    EXPECT_TRUE(ReadsEndOfStream(stalled));
    const std::string log = service.StoppedLog();
    EXPECT_NE(log.find(second_signal ? "second signal: stopping at once, 1 connections cut"
                                     : "drain timeout (--drain-timeout-s 1): 1 connections cut"),
              std::string::npos)
        << log;
  }
}

TEST(ServiceTest, HealthCheckAnswersWhileServingAndKeepsTheConnection) {
  RunningService service(tarvo::testing::TestIp(68), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  tcp::socket s = Connect(io, service.ip());
  std::string pending;
  asio::write(s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")));
  const HttpReply health = ReadReply(s, &pending);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "serving\n");
  EXPECT_FALSE(Closes(health));
  // The same connection goes on with calls.
  EXPECT_FALSE(Hello(s, &pending).empty());
  EXPECT_EQ(service.StoppedLog().find("health"), std::string::npos) << "checks are not logged";
}

// --- Reloading the catalog. ---

// The address a download-address request of kind 1 gets from a raw request that
// `s` finishes sending after `before_rest` has run.
std::string Kind1Address(tcp::socket& s, const std::function<void()>& before_rest) {
  std::string pending;
  const std::string echo = Hello(s, &pending);
  PromotionRequest ask;
  ask.set_category(4);
  ask.set_kind(1);
  std::string body;
  EXPECT_TRUE(EncodeMessage(ask, &body));
  const std::string request = Post(RequestPacket(8, 2, echo, body, 1));
  asio::write(s, asio::buffer(request.data(), 10));
  before_rest();
  asio::write(s, asio::buffer(request.data() + 10, request.size() - 10));
  const HttpReply reply = ReadReply(s, &pending);
  EXPECT_TRUE(reply.complete);
  const ReplyPacketParts parts = SplitReply(reply.body);
  PromotionResponse answer;
  EXPECT_TRUE(DecodeMessage(reinterpret_cast<const std::uint8_t*>(parts.body.data()),
                            parts.body.size(), &answer));
  return answer.download_addr();
}

void WriteCatalog(const std::string& path, const std::string& json) {
  std::ofstream(path, std::ios::trunc) << json;
}

std::string CatalogOf(const char* address) {
  return std::string(R"({"entries": [{"kind": 1, "address": ")") + address + "\"}]}";
}

// Waits (bounded) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ServiceTest, ReloadServesAValidCatalogAndKeepsTheOldOneOverABadOne) {
  const std::string path =
      ::testing::TempDir() + "tarvo_service_reload_catalog_" + std::to_string(::getpid()) + ".json";
  WriteCatalog(path, CatalogOf("http://one/"));
  ServiceOptions options = WithCatalog(Catalog());
  std::string error;
  ASSERT_TRUE(Catalog::Load(path, &options.catalog, &error)) << error;
  options.catalog_path = path;
  RunningService service(tarvo::testing::TestIp(69), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  Service& s = service.mutable_service();
  asio::io_context io;
  const auto now = [] {};
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c, now), "http://one/");
  }
  EXPECT_EQ(s.catalog_generation(), 1u);

  // A catalog with an error is refused; the old one keeps serving.
  WriteCatalog(path, R"({"entries": [{"kind": 1, "adress": "http://typo/"}]})");
  s.ReloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return s.catalog_reload_failures() == 1; }));
  EXPECT_EQ(s.catalog_generation(), 1u);
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c, now), "http://one/");
  }

  WriteCatalog(path, CatalogOf("http://two/"));
  s.ReloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return s.catalog_generation() == 2; }));
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c, now), "http://two/");
  }

  // A request begun before a reload is answered from the catalog it began with.
  WriteCatalog(path, CatalogOf("http://three/"));
  {
    tcp::socket c = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(c,
                           [&] {
                             // The request begins when the service reads its first
                             // bytes: a generous wait for a slow machine's loop to
                             // take them, which nothing outside the service can see.
                             std::this_thread::sleep_for(std::chrono::seconds(1));
                             s.ReloadCatalog();
                             ASSERT_TRUE(WaitFor([&] { return s.catalog_generation() == 3; }));
                           }),
              "http://two/");
    tcp::socket d = Connect(io, service.ip());
    EXPECT_EQ(Kind1Address(d, now), "http://three/");
  }
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("reload refused: bad catalog: "), std::string::npos) << log;
  EXPECT_NE(log.find("catalog generation 1 keeps serving"), std::string::npos) << log;
  EXPECT_NE(log.find("reload: catalog generation 3 serving, 1 entries from " + path),
            std::string::npos)
      << log;
  std::remove(path.c_str());
}

// --- Strict framing, budgets and slots. ---

// A request of `fields` (each ending with CR LF) and `body`, under `request_line`.
std::string Request(const std::string& request_line, const std::string& fields,
                    const std::string& body) {
  return request_line + "\r\n" + fields + "\r\n" + body;
}

TEST(ServiceTest, FramesRequestsStrictlyAndClosesOnEveryFramingError) {
  RunningService service(tarvo::testing::TestIp(60), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  const std::string packet = RequestPacket(0, 1, "", "", 0);
  const std::string length = "Content-Length: " + std::to_string(packet.size()) + "\r\n";
  const std::string host = "Host: t\r\n";
  const std::string post = "POST / HTTP/1.1";
  struct Row {
    const char* note;
    std::string bytes;
    int status;
  } rows[] = {
      {"a plain request", Request(post, host + length, packet), 200},
      {"the same Content-Length twice", Request(post, host + length + length, packet), 200},
      {"a tab inside a value", Request(post, host + length + "X-A: a\tb\r\n", packet), 200},
      {"empty lines before the request line", "\r\n\r\n" + Request(post, host + length, packet),
       200},
      {"HTTP/1.0 without Host", Request("POST / HTTP/1.0", length, packet), 200},
      {"100 fields", Request(post, host + length + ManyFields(98), packet), 200},
      {"101 fields", Request(post, host + length + ManyFields(99), packet), 431},
      {"Transfer-Encoding with Content-Length",
       Request(post, host + length + "Transfer-Encoding: chunked\r\n", packet), 400},
      {"Transfer-Encoding alone",
       Request(post, host + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), 501},
      {"two different Content-Length values",
       Request(post, host + length + "Content-Length: 1\r\n", packet), 400},
      {"a Content-Length list", Request(post, host + "Content-Length: 5, 5\r\n", "hello"), 400},
      {"a Content-Length with trailing bytes",
       Request(post, host + "Content-Length: 5x\r\n", "hello"), 400},
      {"a Content-Length with a sign", Request(post, host + "Content-Length: +5\r\n", "hello"),
       400},
      {"an empty Content-Length", Request(post, host + "Content-Length:\r\n", ""), 400},
      {"a folded line", Request(post, host + length + "X-A: a\r\n b\r\n", packet), 400},
      {"a bare CR inside a value", Request(post, host + length + "X-A: a\rb\r\n", packet), 400},
      {"a bare CR as a line end", post + "\rHost: t\r\n" + length + "\r\n" + packet, 400},
      {"a bare LF as a line end", post + "\nHost: t\n" + length + "\n" + packet, 400},
      {"HTTP/1.1 without Host", Request(post, length, packet), 400},
      {"HTTP/1.1 with two Host fields", Request(post, host + host + length, packet), 400},
      {"HTTP/1.0 with two Host fields", Request("POST / HTTP/1.0", host + host + length, packet),
       400},
      {"HTTP/2.0", Request("POST / HTTP/2.0", host + length, packet), 505},
      {"HTTP/1.2", Request("POST / HTTP/1.2", host + length, packet), 505},
      {"a version that is not one", Request("POST / HTTX/1.1", host + length, packet), 400},
      {"a version of three digits", Request("POST / HTTP/1.10", host + length, packet), 400},
      {"two spaces in the request line", Request("POST  / HTTP/1.1", host + length, packet), 400},
      {"a NUL in a value", Request(post, host + length + std::string("X-A: a\0b\r\n", 10), packet),
       400},
      {"an escape in a value", Request(post, host + length + "X-A: a\x1b[2Jb\r\n", packet), 400},
      {"a DEL in a value", Request(post, host + length + "X-A: a\x7f\r\n", packet), 400},
      {"a blank before the colon", Request(post, host + length + "X-A : a\r\n", packet), 400},
      {"an expectation we cannot meet", Request(post, host + length + "Expect: magic\r\n", packet),
       417},
      {"a GET of another path than /health", Request("GET / HTTP/1.1", host, ""), 405},
      {"a HEAD of /health", Request("HEAD /health HTTP/1.1", host, ""), 405},
      {"a health check with a body",
       Request("GET /health HTTP/1.1", host + "Content-Length: 1\r\n", "x"), 400},
  };
  asio::io_context io;
  for (const Row& r : rows) {
    tcp::socket s = Connect(io, service.ip());
    asio::write(s, asio::buffer(r.bytes));
    std::string pending;
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << r.note;
    EXPECT_EQ(reply.status, r.status) << r.note;
    // Every status line carries its reason phrase.
    const std::string line = reply.head.substr(0, reply.head.find("\r\n"));
    EXPECT_GT(line.size(), std::string("HTTP/1.1 200 ").size()) << r.note << ": " << line;
    if (r.status != 200 || r.bytes.find("HTTP/1.0") != std::string::npos) {
      // Nothing after an error is read as a request: the connection closes.
      EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << r.note;
      EXPECT_TRUE(ReadsEndOfStream(s)) << r.note;
    } else {
      EXPECT_TRUE(SplitReply(reply.body).ok) << r.note;
    }
  }
}

// Reads the head of an interim response (no body).
std::string ReadInterimHead(tcp::socket& s, std::string* pending) {
  char chunk[512];
  while (pending->find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(s)) return "";
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(chunk), ec);
    if (ec) return "";
    pending->append(chunk, n);
  }
  const std::size_t end = pending->find("\r\n\r\n") + 4;
  const std::string head = pending->substr(0, end);
  pending->erase(0, end);
  return head;
}

TEST(ServiceTest, AnswersExpectContinueOnlyWhenTheBodyIsAdmitted) {
  ServiceOptions options = WithCatalog(Catalog());
  options.max_buffered_bytes = 64 * 1024;
  RunningService service(tarvo::testing::TestIp(61), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  const std::string small = RequestPacket(5, 1, "", "abc", 0);
  const std::string large = RequestPacket(5, 2, "", std::string(100 * 1024, 'x'), 0);
  struct Row {
    const char* note;
    const std::string& body;
    int status;  // of the final answer
  } rows[] = {
      {"admitted: 100 Continue, then the answer", small, 200},
      {"past the budget: 503 at once, no 100", large, 503},
  };
  for (const Row& r : rows) {
    tcp::socket s = Connect(io, service.ip());
    asio::write(s, asio::buffer("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                                "Content-Length: " +
                                std::to_string(r.body.size()) + "\r\n\r\n"));
    std::string pending;
    if (r.status == 200) {
      EXPECT_EQ(ReadInterimHead(s, &pending), "HTTP/1.1 100 Continue\r\n\r\n") << r.note;
      asio::write(s, asio::buffer(r.body));
    }
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << r.note;
    EXPECT_EQ(reply.status, r.status) << r.note;
  }
}

// Waits (bounded) until `service` holds at most `bytes` of its budget.
bool WaitForBufferedAtMost(const Service& service, std::uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
  while (service.buffered_bytes() > bytes) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << service.buffered_bytes() << " bytes still charged after " << kReadBoundMs
                    << " ms";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ServiceTest, EveryHeldByteIsChargedAndGivenBackHoweverTheConnectionEnds) {
  constexpr std::uint64_t kBudget = 200 * 1024;
  ServiceOptions options = WithCatalog(Catalog());
  options.max_buffered_bytes = kBudget;
  RunningService service(tarvo::testing::TestIp(62), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  const std::string hello = Post(RequestPacket(0, 1, "", "", 0));
  const std::string large = Post(RequestPacket(5, 2, "", std::string(150 * 1024, 'x'), 0));
  const std::string small_body = Post(RequestPacket(5, 3, "", std::string(60 * 1024, 's'), 0));
  const std::string too_big = Post(RequestPacket(5, 4, "", std::string(210 * 1024, 't'), 0));
  struct Row {
    const char* note;
    std::string held;   // sent on a connection that is then kept open
    bool close_held;    // the client closes that connection before the probe
    std::string probe;  // then sent on a new connection
    int probe_status;
    std::uint64_t held_at_most;  // charged while the first connection stays open
  } rows[] = {
      // The first holds the room of its whole body from its head on.
      {"a body of 60 KiB pushes out a stalled large one", large.substr(0, 2000), false, small_body,
       200, kBudget},
      {"a body larger than the budget", large.substr(0, 2000), false, too_big, 503, kBudget},
      {"a partial request whose client went away gives its room back", large.substr(0, 2000), true,
       large, 200, 0},
      {"a partial head whose client went away gives its room back",
       "POST / HTTP/1.1\r\nX-Long: " + std::string(30000, 'h'), true, large, 200, 0},
      {"an answered connection keeps a small buffer", large, false, large, 200, kKeptBytes},
  };
  for (const Row& r : rows) {
    {
      tcp::socket held = Connect(io, service.ip());
      asio::write(held, asio::buffer(r.held));
      if (r.held == large) {
        std::string pending;
        ASSERT_TRUE(ReadReply(held, &pending).complete) << r.note;
      } else {
        // Its bytes are charged once they are read.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
        while (service.service().buffered_bytes() < 16 * 1024) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.note << ": nothing charged";
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (r.close_held) {
        held.close();
        EXPECT_TRUE(WaitForBufferedAtMost(service.service(), 0)) << r.note;
      } else {
        EXPECT_TRUE(WaitForBufferedAtMost(service.service(), r.held_at_most)) << r.note;
      }
      EXPECT_EQ(StatusOnNewConnection(io, service.ip(), r.probe), r.probe_status) << r.note;
      // A call of the usual size still fits.
      EXPECT_EQ(StatusOnNewConnection(io, service.ip(), hello), 200) << r.note;
    }
    // Every connection closed: nothing is charged any more.
    EXPECT_TRUE(WaitForBufferedAtMost(service.service(), 0)) << r.note;
  }
}

TEST(ServiceTest, ARequestExactlyFillingTheBufferedBudgetIsAdmitted) {
  constexpr std::uint64_t kBudget = 200000;
  ServiceOptions options = WithCatalog(Catalog());
  options.max_buffered_bytes = kBudget;
  RunningService service(tarvo::testing::TestIp(70), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  const std::string body(kBudget - 2000, 'f');
  const std::string packet = RequestPacket(5, 1, "", body, 0);
  // A field of filler makes head and body exactly the budget, then a byte more.
  const std::size_t bare = Post(packet, "X-Pad: \r\n").size();
  ASSERT_LT(bare, kBudget);
  const auto padded = [&](std::size_t extra) {
    return Post(packet, "X-Pad: " + std::string(kBudget - bare + extra, 'p') + "\r\n");
  };
  ASSERT_EQ(padded(0).size(), kBudget);
  tcp::socket s = Connect(io, service.ip());
  asio::write(s, asio::buffer(padded(0)));
  std::string pending;
  const HttpReply reply = ReadReply(s, &pending);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200) << "a request of exactly the budget was refused";
  EXPECT_TRUE(SplitReply(reply.body).ok);
  s.close();
  ASSERT_TRUE(WaitForBufferedAtMost(service.service(), 0));
  EXPECT_EQ(StatusOnNewConnection(io, service.ip(), padded(1)), 503);
}

TEST(ServiceTest, SilentAndIdleConnectionsAreClosedAtTheirLimits) {
  ServiceOptions options = WithCatalog(Catalog());
  options.first_byte_timeout = std::chrono::seconds(1);
  options.keep_alive_timeout = std::chrono::seconds(2);
  options.head_timeout = std::chrono::seconds(30);
  RunningService service(tarvo::testing::TestIp(63), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  struct Row {
    const char* note;
    bool answered_first;
    long at_least_ms;
  } rows[] = {
      {"a connection that never sends a byte", false, 900},
      {"an answered connection that sends no next request", true, 1900},
  };
  for (const Row& r : rows) {
    tcp::socket s = Connect(io, service.ip());
    const auto start = std::chrono::steady_clock::now();
    if (r.answered_first) {
      asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
      std::string pending;
      ASSERT_TRUE(ReadReply(s, &pending).complete) << r.note;
    }
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 8000), 1) << r.note << ": still open after 8 s";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_GE(waited, r.at_least_ms) << r.note;
    EXPECT_TRUE(ReadsEndOfStream(s)) << r.note;
  }
  EXPECT_NE(service.StoppedLog().find("no request within 1 s of connecting"), std::string::npos);
}

TEST(ServiceTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  for (unsigned threads : {1u, 3u}) {
    ServiceOptions options = WithCatalog(Catalog());
    options.max_connections = 3;
    options.threads = threads;
    RunningService service(tarvo::testing::TestIp(64), std::move(options));
    ASSERT_TRUE(service.ok()) << service.error();
    asio::io_context io;
    // Oldest first: one silent since it connected, one answered and idle, one
    // in the middle of a head.
    tcp::socket silent = Connect(io, service.ip());
    ASSERT_TRUE(service.WaitForOpenConnections(1));
    tcp::socket idle = Connect(io, service.ip());
    asio::write(idle, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
    std::string pending;
    ASSERT_TRUE(ReadReply(idle, &pending).complete);
    tcp::socket busy = Connect(io, service.ip());
    asio::write(busy, asio::buffer(Post(RequestPacket(0, 2, "", "", 0)) + "POST / HTTP/1.1\r\n"));
    ASSERT_TRUE(ReadReply(busy, &pending).complete);

    // Each newcomer is answered and stays busy with the start of its next
    // request, written in the same piece.
    const std::string hello = Post(RequestPacket(0, 3, "", "", 0)) + "POST / HTTP/1.1\r\n";
    tcp::socket first = Connect(io, service.ip());
    asio::write(first, asio::buffer(hello));
    ASSERT_EQ(ReadReply(first, &pending).status, 200) << threads << " threads";
    EXPECT_TRUE(ReadsEndOfStream(silent)) << "the oldest idle one goes first";
    tcp::socket second = Connect(io, service.ip());
    asio::write(second, asio::buffer(hello));
    ASSERT_EQ(ReadReply(second, &pending).status, 200) << threads << " threads";
    EXPECT_TRUE(ReadsEndOfStream(idle));
    // Only busy connections left: a new one is refused, the busy ones carry on.
    EXPECT_EQ(StatusOnNewConnection(io, service.ip(), hello), 503) << threads << " threads";
    asio::write(busy, asio::buffer(std::string("Host: t\r\nContent-Length: ") +
                                   std::to_string(RequestPacket(0, 4, "", "", 0).size()) +
                                   "\r\n\r\n" + RequestPacket(0, 4, "", "", 0)));
    const HttpReply reply = ReadReply(busy, &pending);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
  }
}

TEST(ServiceTest, HoldsTheConnectionCapBelowTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 256) GTEST_SKIP() << "descriptor limit below 256";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServiceOptions options = WithCatalog(Catalog());
  options.threads = 2;
  Service capped(options);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(capped.max_connections(), 256 - DescriptorReserve(2));
  EXPECT_GT(capped.max_connections(), 0u);
  // A higher limit leaves the cap asked for.
  Service uncapped(options);
  if (saved.rlim_cur == RLIM_INFINITY || saved.rlim_cur > options.max_connections + 1000) {
    EXPECT_EQ(uncapped.max_connections(), options.max_connections);
  }
}

TEST(ServiceTest, HoldsTheLoopsBelowWhatTheDescriptorLimitAllows) {
  struct Row {
    unsigned wanted;
    std::uint64_t limit;
    unsigned loops;
  } rows[] = {
      {15, 64, 1},  // not even two loops leave room for a few connections
      {15, 1 << 20, 15},
      {1, 8, 1},  // one loop at least, however low the limit
      {0, 1024, 1},
  };
  for (const Row& r : rows) {
    const unsigned loops = LoopsForDescriptors(r.wanted, r.limit);
    EXPECT_EQ(loops, r.loops) << r.wanted << " loops under " << r.limit;
  }
  // The largest count that fits: its reserve and a few connections stay within the limit.
  const unsigned fit = LoopsForDescriptors(100, 200);
  EXPECT_LE(DescriptorReserve(fit) + 16, 200u);
  EXPECT_GT(DescriptorReserve(fit + 1) + 16, 200u);
}

TEST(ServiceTest, ManyLoopsServeManyHostsAndLargeEchoes) {
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.threads = 4;
  RunningService service(tarvo::testing::TestIp(65), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&, t] {
      asio::io_context io;
      const std::string big =
          Post(RequestPacket(5, static_cast<std::uint32_t>(t), "", std::string(1 << 20, 'e'), 0));
      for (int i = 0; i < 5; ++i) {
        std::uint8_t buffer[256];
        std::uint32_t size = sizeof buffer;
        if (Library().download_addr_v2(1, service.ip(), 7, "", 10000, buffer, &size) !=
            TARVORPC_OK) {
          ++failures;
        }
        if (t % 2 == 0 && StatusOnNewConnection(io, service.ip(), big) != 200) ++failures;
      }
    });
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(service.WaitForOpenConnections(0));
  EXPECT_TRUE(WaitForBufferedAtMost(service.service(), 0));
}

// --- The request log. ---

TEST(ServiceTest, RequestLogIsLimitedToItsRateAndCountsTheRest) {
  ServiceOptions options = WithCatalog(Catalog());
  options.log_max_rate = 3;
  RunningService service(tarvo::testing::TestIp(72), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  constexpr int kHellos = 30;
  tcp::socket s = Connect(io, service.ip());
  std::string pending;
  for (int i = 0; i < kHellos; ++i) Hello(s, &pending);
  const std::string log = service.StoppedLog();
  std::istringstream lines(log);
  int logged = 0;
  long counted = 0;
  int summaries = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" command=0 ") != std::string::npos) ++logged;
    const std::size_t at =
        line.find(" request lines not logged in the last second (--log-max-rate 3)");
    if (at != std::string::npos) {
      ++summaries;
      counted += std::stol(line.substr(line.rfind(' ', at - 1) + 1));
    }
  }
  EXPECT_GE(logged, 3) << log;
  EXPECT_GE(summaries, 1) << log;
  EXPECT_EQ(logged + counted, kHellos) << "every request logged or counted\n" << log;
}

TEST(ServiceTest, ReopenLogWritesOnToANewFileAfterARotation) {
  const std::string path =
      ::testing::TempDir() + "tarvo_service_rotated_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  std::remove((path + ".1").c_str());
  std::ofstream file(path, std::ios::app);
  ServiceOptions options = WithCatalog(Catalog());
  options.address = tarvo::testing::TestIp(73);
  options.port = 80;
  options.log = &file;
  options.log_path = path;
  Service service(std::move(options));
  std::string error;
  ASSERT_TRUE(service.Listen(&error)) << error;
  std::thread runner([&] { service.Run(); });
  asio::io_context io;
  tcp::socket s = Connect(io, tarvo::testing::TestIp(73));
  const auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string pending;
  Hello(s, &pending);
  // The loop writes the hello's line once it has answered; on a slow machine that can
  // be after the answer has reached this test.
  ASSERT_TRUE(
      WaitFor([&] { return read(path).find(" command=0 seq=1 ") != std::string::npos; }));
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);  // as logrotate does
  service.ReopenLog();
  Hello(s, &pending);
  service.Stop();
  runner.join();
  file.close();
  const std::string before = read(path + ".1");
  const std::string after = read(path);
  EXPECT_NE(before.find(" command=0 seq=1 "), std::string::npos) << before;
  EXPECT_EQ(before.find('\n'), before.size() - 1) << "one line before the rotation:\n" << before;
  EXPECT_NE(after.find(" command=0 seq=1 "), std::string::npos) << after;
  std::remove(path.c_str());
  std::remove((path + ".1").c_str());
}

// --- Metrics. ---

// The value of the sample `name` (with its labels) in `text`, or -1.
double SampleValue(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(ServiceTest, MetricsCountCallsAndPassPromtool) {
  const char* ip = tarvo::testing::TestIp(75);
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.metrics_address = ip;
  options.metrics_port = 0;
  options.version = "9.8.7 (test)";
  RunningService service(ip, std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  ASSERT_NE(service.service().metrics_port(), 0);
  asio::io_context io;
  const auto scrape = [&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(ip), service.service().metrics_port()));
    asio::write(s, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n")));
    std::string pending;
    const HttpReply reply = ReadReply(s, &pending);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    return "\n" + reply.body;
  };
  const std::string before = scrape();
  const std::string calls = "tarvo_service_requests_total{command=\"8\",status=\"0\"}";
  EXPECT_EQ(SampleValue(before, calls), -1) << before;
  for (int i = 0; i < 3; ++i) {
    std::uint8_t buffer[256];
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(Library().download_addr(1, ip, 1, 0, 10000, buffer, &size), TARVORPC_OK);
  }
  EXPECT_EQ(StatusOnNewConnection(io, ip, "GET / HTTP/1.1\r\nHost: t\r\n\r\n"), 405);
  const std::string after = scrape();
  EXPECT_EQ(SampleValue(after, calls), 3) << after;
  EXPECT_GE(SampleValue(after, "tarvo_service_requests_total{command=\"0\",status=\"0\"}"), 3);
  EXPECT_EQ(SampleValue(after, "tarvo_service_http_errors_total{status=\"405\"}"), 1);
  EXPECT_GE(SampleValue(after, "tarvo_service_answer_seconds_count"), 6);
  EXPECT_EQ(SampleValue(after, "tarvo_service_answer_seconds_bucket{le=\"+Inf\"}"),
            SampleValue(after, "tarvo_service_answer_seconds_count"));
  EXPECT_EQ(SampleValue(after, "tarvo_service_catalog_generation"), 1);
  EXPECT_EQ(SampleValue(after, "tarvo_service_buffered_bytes_limit"), 256.0 * 1024 * 1024);
  EXPECT_EQ(SampleValue(after, "tarvo_service_build_info{version=\"9.8.7 (test)\"}"), 1);
  // Anything else on the metrics address is 404.
  {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(ip), service.service().metrics_port()));
    asio::write(s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: m\r\n\r\n")));
    std::string pending;
    EXPECT_EQ(ReadReply(s, &pending).status, 404);
  }
  // The format, as Prometheus reads it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup installs prometheus)";
  }
  const std::string path =
      ::testing::TempDir() + "tarvo_service_metrics_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << after.substr(1);
  EXPECT_EQ(std::system(("promtool check metrics < " + path).c_str()), 0) << after;
  std::remove(path.c_str());
}

// --- The program's limit options, each from its command line. ---

// tarvo-service itself on `ip`:80 with `args`, its output in a file; killed when
// the test is done with it.
class ServiceProgram {
 public:
  ServiceProgram(const char* ip, const std::vector<std::string>& args,
                 const std::vector<std::string>& more_environment = {}) {
    out_path_ =
        ::testing::TempDir() + "tarvo_service_program_" + std::to_string(::getpid()) + ".out";
    std::vector<std::string> all{TARVO_SERVICE_PROGRAM, "--listen", std::string(ip) + ":80",
                                 "--threads", "1"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> environment(more_environment);
    // A notify socket of whoever runs the tests is not the program's to use.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up once it says where it listens (or gone when it could not).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && Output().find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(out_path_.c_str());
  }

  bool listening() const { return pid_ > 0 && Output().find("listening on") != std::string::npos; }

  std::string Output() const {
    std::ifstream in(out_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void Signal(int number) { ::kill(pid_, number); }

  // Sends SIGTERM: true when the program has exited 0 within `ms`.
  bool ExitsAfterTerm(int ms) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// True when the service closes `s` within `ms` (bytes it sends first are read and
// dropped).
bool ClosedWithin(tcp::socket& s, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    boost::system::error_code ec;
    s.read_some(asio::buffer(chunk), ec);
    if (ec) return true;
  }
}

// The status field of the reply to a request with `echo_text` on `s`.
std::uint32_t PacketStatus(tcp::socket& s, const std::string& echo_text) {
  asio::write(s, asio::buffer(Post(RequestPacket(5, 2, echo_text, "x", 0))));
  std::string pending;
  const HttpReply reply = ReadReply(s, &pending);
  EXPECT_TRUE(reply.complete);
  return SplitReply(reply.body).header.status();
}

TEST(ServiceTest, EveryLimitOptionOfTheProgramTakesEffect) {
  const char* ip = tarvo::testing::TestIp(71);
  // A known echo-text key, for the option that takes one.
  const std::string echo_key_path =
      ::testing::TempDir() + "tarvo_service_table_echo_" + std::to_string(::getpid()) + ".key";
  const std::string echo_key_hex(64, 'a');
  {
    std::remove(echo_key_path.c_str());
    const int fd = ::open(echo_key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, echo_key_hex.data(), echo_key_hex.size()),
              static_cast<ssize_t>(echo_key_hex.size()));
    ::close(fd);
  }
  EchoKey echo_key;
  std::string error;
  ASSERT_TRUE(ReadEchoKeyFile(echo_key_path, &echo_key, &error)) << error;
  // Each probe holds only with the option in force: under the default it fails.
  using Probe = std::function<bool(asio::io_context&, ServiceProgram&)>;
  const std::string head_only = "POST / HTTP/1.1\r\nHost: t\r\n";
  const std::string partial_body = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab";
  struct Row {
    std::vector<std::string> args;
    Probe probe;
  } rows[] = {
      {{"--first-byte-timeout-s", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         return ClosedWithin(s, 6000);
       }},
      {{"--keep-alive-timeout-s", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         std::string pending;
         Hello(s, &pending);
         return ClosedWithin(s, 6000);
       }},
      {{"--head-timeout-s", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         asio::write(s, asio::buffer(head_only));
         return ClosedWithin(s, 6000);
       }},
      {{"--body-timeout-s", "1", "--body-min-rate", "0"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         asio::write(s, asio::buffer(partial_body));
         return ClosedWithin(s, 6000);
       }},
      // 500 bytes every 100 ms: past the default rate, not past this one.
      {{"--body-timeout-s", "1", "--body-min-rate", "1000000"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         const std::string request = Post(std::string(30000, 'r'));
         asio::write(s, asio::buffer(request.data(), request.size() - 30000));
         for (std::size_t at = request.size() - 30000; at < request.size(); at += 500) {
           boost::system::error_code ec;
           asio::write(s, asio::buffer(request.data() + at, 500), ec);
           // Cut before its end (whole, it gets its 400 and a close).
           if (ec || (at + 500 < request.size() && ClosedWithin(s, 100))) return true;
         }
         return false;
       }},
      // A client that reads nothing of a large answer.
      {{"--idle-timeout-s", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s(io);
         s.open(tcp::v4());
         s.set_option(asio::socket_base::receive_buffer_size(4096));
         s.connect(tcp::endpoint(asio::ip::make_address(ip), 80));
         std::string pending;
         const std::string echo = Hello(s, &pending);
         asio::write(s, asio::buffer(Post(RequestPacket(5, 2, echo, std::string(1 << 20, 'i'), 0)) +
                                     Post(RequestPacket(0, 3, "", "", 0))));
         std::this_thread::sleep_for(std::chrono::seconds(4));
         const HttpReply first = ReadReply(s, &pending);
         return !first.complete || !ReadReply(s, &pending).complete;
       }},
      {{"--max-connections", "2"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket a = Connect(io, ip);
         tcp::socket b = Connect(io, ip);
         asio::write(a, asio::buffer(head_only));
         asio::write(b, asio::buffer(head_only));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return StatusOnNewConnection(io, ip, Post(RequestPacket(0, 1, "", "", 0))) == 503;
       }},
      {{"--max-connections-per-address", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket a = Connect(io, ip);
         asio::write(a, asio::buffer(head_only));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return StatusOnNewConnection(io, ip, Post(RequestPacket(0, 1, "", "", 0))) == 503;
       }},
      {{"--max-buffered-bytes", "100000"},
       [&](asio::io_context& io, ServiceProgram&) {
         return StatusOnNewConnection(
                    io, ip, Post(RequestPacket(5, 1, "", std::string(150000, 'm'), 0))) == 503;
       }},
      {{"--echo-lifetime-s", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         std::string pending;
         const std::string echo = Hello(s, &pending);
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         return PacketStatus(s, echo) == kStatusNewHello;
       }},
      {{"--stale-echo-texts", "1"},
       [&](asio::io_context& io, ServiceProgram&) {
         tcp::socket s = Connect(io, ip);
         std::string pending;
         return PacketStatus(s, Hello(s, &pending)) == kStatusNewHello;
       }},
      // An echo text made with the same key elsewhere is accepted.
      {{"--echo-key-file", echo_key_path},
       [&](asio::io_context& io, ServiceProgram&) {
         EchoTexts elsewhere(std::chrono::seconds(600), 0, echo_key);
         tcp::socket s = Connect(io, ip);
         return PacketStatus(s, elsewhere.Issue(EchoTexts::Clock::now())) == kStatusOk;
       }},
      {{"--drain-timeout-s", "1"},
       [&](asio::io_context& io, ServiceProgram& program) {
         tcp::socket s = Connect(io, ip);
         asio::write(s, asio::buffer(partial_body));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return program.ExitsAfterTerm(6000);
       }},
  };
  for (const Row& r : rows) {
    std::string name;
    for (const auto& a : r.args) name += a + " ";
    ServiceProgram program(ip, r.args);
    ASSERT_TRUE(program.listening()) << name << ": " << program.Output();
    asio::io_context io;
    EXPECT_TRUE(r.probe(io, program))
        << name << "did not take effect; output: " << program.Output();
  }
  std::remove(echo_key_path.c_str());
}

TEST(ServiceTest, TellsSystemdWhenItIsReadyReloadsAndStops) {
  // A notify socket of the test's own, as systemd makes for a Type=notify service.
  const std::string path =
      ::testing::TempDir() + "tarvo_notify_" + std::to_string(::getpid()) + ".sock";
  std::remove(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The next message the service sends, or "" after a few seconds.
  const auto next = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::string();
    char text[4096];
    const ssize_t n = ::recv(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  };
  {
    ServiceProgram program(tarvo::testing::TestIp(74), {"--catalog", TARVO_SAMPLE_CATALOG},
                           {"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(program.listening()) << program.Output();
    EXPECT_EQ(next(), "READY=1\nSTATUS=serving, catalog generation 1");
    program.Signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1\nSTATUS=serving, catalog generation 2");
    EXPECT_TRUE(program.ExitsAfterTerm(10000)) << program.Output();
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=draining");
  }
  ::close(fd);
  std::remove(path.c_str());
}

// --- Start-up errors. ---

TEST(ServiceTest, ListenFailsClearlyWhenTheAddressIsTakenOrForeign) {
  // Loops that share their port must not share it with another service.
  ServiceOptions first_options = WithCatalog(Catalog());
  first_options.threads = 2;
  RunningService first(tarvo::testing::TestIp(26), std::move(first_options));
  ASSERT_TRUE(first.ok()) << first.error();
  std::string error;
  for (unsigned threads : {1u, 2u}) {
    ServiceOptions options = WithCatalog(Catalog());
    options.address = first.ip();
    options.threads = threads;
    Service taken(std::move(options));
    EXPECT_FALSE(taken.Listen(&error)) << threads << " threads";
    EXPECT_NE(error.find("cannot listen on " + std::string(first.ip()) + ":80: "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
  }

  ServiceOptions foreign_options = WithCatalog(Catalog());
  foreign_options.address =
      "192.0.2.1";  // documentation range: never this machine's
  Service foreign(std::move(foreign_options));
  EXPECT_FALSE(foreign.Listen(&error));
  EXPECT_NE(error.find("cannot listen on 192.0.2.1:80: "), std::string::npos)
      << error;
}

TEST(ServiceTest, KeyFilesAreThirtyTwoHexDigits) {
  const std::string path =
      ::testing::TempDir() + "tarvo_service_test_" + std::to_string(::getpid()) + ".key";
  // The digits of the key this build was made with, whichever key that is.
  std::string lower;
  std::string upper;
  for (const std::uint8_t b : kCompiledEnvelopeKey.bytes) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    lower += {kLower[b >> 4], kLower[b & 15]};
    upper += {kUpper[b >> 4], kUpper[b & 15]};
  }
  const std::string short_key = lower.substr(0, 31);
  struct Row {
    std::string content;
    bool ok;
    const char* reason;
  } rows[] = {
      {lower + "\n", true, ""},
      {"  " + upper + " \r\n", true, ""},
      {short_key, false, "found 31 characters"},
      {lower + "0", false, "found 33 characters"},
      {short_key + "x", false, "character 32 is not"},
      {"", false, "found 0 characters"},
  };
  for (const Row& r : rows) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.content;
    EnvelopeKey key{};
    std::string error;
    EXPECT_EQ(ReadKeyFile(path, &key, &error), r.ok) << r.content;
    if (r.ok) {
      EXPECT_EQ(std::memcmp(key.bytes, kCompiledEnvelopeKey.bytes, 16), 0)
          << r.content;
    } else {
      EXPECT_NE(error.find(r.reason), std::string::npos) << error;
      EXPECT_EQ(error.find(lower.substr(0, 8)), std::string::npos) << "the key leaks: " << error;
    }
  }
  EnvelopeKey key{};
  std::string error;
  EXPECT_FALSE(ReadKeyFile(path + ".missing", &key, &error));
  EXPECT_NE(error.find("cannot open key file"), std::string::npos) << error;
}

TEST(ServiceTest, ListensOnIpv4AndIpv6Together) {
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.more_addresses.push_back({"::1", 0});
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    RunningService service(tarvo::testing::TestIp(threads == 1 ? 66 : 67), options);
    ASSERT_TRUE(service.ok()) << service.error();
    std::uint8_t buffer[256];
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
    asio::io_context io;
    tcp::socket v6(io);
    boost::system::error_code ec;
    v6.connect(tcp::endpoint(asio::ip::make_address("::1"), service.service().port_of(1)), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(v6, asio::buffer(Post(RequestPacket(0, 1, "", "", 0))));
    std::string pending;
    EXPECT_TRUE(ReadReply(v6, &pending).complete);
    const std::string log = service.StoppedLog();
    EXPECT_NE(log.find("[::1]:"), std::string::npos) << log;
  }
}

TEST(ServiceTest, ClientsAreCountedByAddressAndIpv6ByTheirSlash64) {
  const struct {
    const char* address;
    const char* key;
  } rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ClientAddressKey(asio::ip::make_address(r.address)), r.key) << r.address;
  }
}

TEST(ServiceTest, ListenAddressesParse) {
  struct Row {
    const char* text;
    bool ok;
    const char* address;
    std::uint16_t port;
  } rows[] = {
      {"127.0.0.1", true, "127.0.0.1", 80},
      {"127.0.0.2:8080", true, "127.0.0.2", 8080},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:81", true, "::1", 81},
      {"[::1]", true, "::1", 80},
      {"localhost", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:8x", false, "", 0},
      {"", false, "", 0},
      {"::1", false, "", 0},
  };
  for (const Row& r : rows) {
    std::string address = "unchanged";
    std::uint16_t port = 1;
    std::string error;
    EXPECT_EQ(ParseListenAddress(r.text, &address, &port, &error), r.ok)
        << r.text;
    if (r.ok) {
      EXPECT_EQ(address, r.address) << r.text;
      EXPECT_EQ(port, r.port) << r.text;
    } else {
      EXPECT_EQ(address, "unchanged") << r.text;
      EXPECT_FALSE(error.empty()) << r.text;
    }
  }
}

// Many host threads at once, starting with the first calls of the process, so that
// they race on the host facts and the machine identifier as a host's first burst of
// calls does. Run in a process of its own (see tools/CMakeLists.txt): disabled in the
// main run, where earlier tests have made the first call already.
TEST(ServiceConcurrency, DISABLED_ManyHostThreadsFromTheFirstCall) {
  ServiceOptions options = WithCatalog(Catalog());
  RunningService service(tarvo::testing::TestIp(19), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  constexpr int kThreads = 64;
  constexpr int kCallsEach = 20;
  struct Seen {
    int calls = 0;
    std::string body;
  };
  const auto on_reply = [](std::uint32_t, std::uint32_t, const void* data,
                           std::uint32_t length, void* user, std::uint32_t) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->body.assign(static_cast<const char*>(data), length);
  };
  std::mutex mutex;
  std::condition_variable start;
  bool go = false;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        start.wait(lock, [&] { return go; });
      }
      for (int c = 0; c < kCallsEach; ++c) {
        const std::string body = "thread " + std::to_string(t) + " call " + std::to_string(c);
        Seen seen;
        const std::int32_t rc = Library().create_rpc(
            static_cast<std::uint32_t>(t + 1), service.ip(), 9, 1, body.data(),
            static_cast<std::uint32_t>(body.size()), &seen, 30000, on_reply);
        if (rc != TARVORPC_OK || seen.calls != 1 || seen.body != body) ++failures;
      }
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  start.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Every request the service saw (a hello and the call's own, per call) carried a
  // sequence number of its own.
  std::istringstream log(service.StoppedLog());
  std::set<std::string> sequences;
  int requests = 0;
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find(" seq=");
    if (at == std::string::npos) continue;
    ++requests;
    sequences.insert(line.substr(at + 5, line.find(' ', at + 5) - (at + 5)));
  }
  EXPECT_EQ(requests, 2 * kThreads * kCallsEach);
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(requests));
}

}  // namespace
}  // namespace tarvo::tools
