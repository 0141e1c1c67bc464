// tarvo-service in this process on loopback, asked through the shipped library
// (loaded as tarvo-rpc loads it) and through raw sockets for what the library
// never sends: the answers to each command, echo texts, many connections and
// loops. The framing of requests, the limits and the listening side have files of
// their own beside this one.
#include "tools/service/service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/loopback.h"
#include "tools/service/responder.h"
#include "tools/service/service_fixture.h"
#include "tools/service/service_testing.h"

namespace tarvo::tools::testing {
namespace {

// --- Through the library. ---

TEST(ServiceTest, AnswersEveryKindFromTheCatalog) {
  RunningService service(tarvo::testing::TestIp(20), WithCatalog(SampleCatalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  const Catalog catalog = SampleCatalog();
  struct Row {
    int kind;
    std::uint32_t number;
    const char* text;
  } rows[] = {{1, 0, nullptr},
              {2, 5, nullptr},
              {3, 1, nullptr},
              {4, 2, nullptr},
              {5, 3, nullptr},
              {6, 4, nullptr},
              {7, 0, nullptr},
              {8, 0, "setup"},
              {9, 0, "readme"},
              {10, 0, "tools"},
              {2, 77, nullptr},  // no entry of its own: the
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
        r.kind <= 6
            ? Library().download_addr(1, service.ip(), r.kind, r.number, 10000, buffer, &size)
            : Library().download_addr_v2(1, service.ip(), r.kind, r.text, 10000, buffer, &size);
    ASSERT_EQ(result, TARVORPC_OK) << "kind " << r.kind;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size),
              expected != nullptr ? expected->address : std::string())
        << "kind " << r.kind << " number " << r.number;
  }
  const std::string log = service.StoppedLog();
  EXPECT_NE(log.find("kind=3 number=77 -> no entry"), std::string::npos) << log;
  EXPECT_NE(log.find("kind=8 text=\"setup\\x00\" -> "), std::string::npos) << log;
}

TEST(ServiceTest, EchoesTheBodyOfOtherCommands) {
  RunningService service(tarvo::testing::TestIp(21), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  struct Seen {
    int calls = 0;
    std::uint32_t command = 0, body_type = 0, status = 0;
    std::string body;
  } seen;
  const auto on_reply = [](std::uint32_t command, std::uint32_t body_type, const void* data,
                           std::uint32_t length, void* user, std::uint32_t status) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->command = command;
    s->body_type = body_type;
    s->status = status;
    s->body.assign(static_cast<const char*>(data), length);
  };
  const std::string body("any\0bytes\xff", 10);
  ASSERT_EQ(Library().create_rpc(3, service.ip(), 5, 0x1234, body.data(),
                                 static_cast<std::uint32_t>(body.size()), &seen, 10000, on_reply),
            TARVORPC_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.command, 5u);
  EXPECT_EQ(seen.body_type, 0x1234u);
  EXPECT_EQ(seen.status, 0u);
  EXPECT_EQ(seen.body, body);

  // An empty body comes back empty.
  seen = Seen();
  ASSERT_EQ(Library().create_rpc(3, service.ip(), 6, 0, nullptr, 0, &seen, 10000, on_reply),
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
  ASSERT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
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
  EXPECT_NE(refused.find("status=100 stale echo text"), std::string::npos) << refused;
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
  ASSERT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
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
    asio::write(s, asio::buffer(Post(RequestPacket(step.command, seq, sent_echo,
                                                   step.command == 0 ? "" : "abc", 9))));
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << "command " << step.command << " echo " << sent_echo;
    EXPECT_EQ(reply.status, 200);
    const ReplyPacketParts parts = SplitReply(reply.body);
    ASSERT_TRUE(parts.ok);
    EXPECT_EQ(parts.header.sequence(), seq);
    EXPECT_EQ(parts.header.command(), step.command);
    EXPECT_EQ(parts.header.status(), step.status) << "echo \"" << sent_echo << "\"";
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

TEST(ServiceTest, ServesAThousandConcurrentConnections) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr std::size_t kConnections = 1000;
  if (limit.rlim_cur < 2 * kConnections + 100 && limit.rlim_max >= 2 * kConnections + 100) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2 * kConnections + 100) GTEST_SKIP() << "descriptor limit too low";

  RunningService service(tarvo::testing::TestIp(25), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  sockets.reserve(kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) sockets.push_back(Connect(io, service.ip()));
  // Every connection is open before any is answered.
  for (std::size_t i = 0; i < kConnections; ++i) {
    asio::write(sockets[i],
                asio::buffer(Post(RequestPacket(0, static_cast<std::uint32_t>(i), "", "", 0))));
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
    asio::write(sockets[i], asio::buffer(Post(RequestPacket(0, 5000, "", "", 0))));
    std::string pending;
    ASSERT_TRUE(ReadReply(sockets[i], &pending).complete) << "connection " << i;
  }
  sockets.clear();
  std::uint8_t buffer[64];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
}

TEST(ServiceTest, ForgetsEveryConnectionOnceItCloses) {
  RunningService service(tarvo::testing::TestIp(18), WithCatalog(SampleCatalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  std::uint8_t buffer[256];
  for (int i = 0; i < 3; ++i) {
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
  }
  asio::io_context io;
  {
    // Closed by the service: a malformed head, and a request asking for it.
    tcp::socket bad = Connect(io, service.ip());
    asio::write(bad, asio::buffer(std::string("get / HTTP/1.1\r\n\r\n")));
    tcp::socket closing = Connect(io, service.ip());
    asio::write(closing,
                asio::buffer(Post(RequestPacket(0, 1, "", "", 0), "Connection: close\r\n")));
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
    EXPECT_TRUE(service.WaitForOpenConnections(2)) << service.service().open_connections();
  }
  EXPECT_TRUE(service.WaitForOpenConnections(0))
      << service.service().open_connections() << " connections still held";
}

TEST(ServiceTest, ManyLoopsServeManyHostsAndLargeEchoes) {
  ServiceOptions options = WithCatalog(SampleCatalog());
  options.threads = 4;
  RunningService service(tarvo::testing::TestIp(65), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  // Each of the four hosts makes five small calls through the library, and hosts 0 and 2 add an
  // echo of 1 MiB to each round, so small and large answers overlap on the loops: 20 calls and 10
  // echoes in total.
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
          // Failures are counted instead of asserted, because an ASSERT in a thread would leave
          // only the lambda while the test carried on. The counter is read after the joins.
          ++failures;
        }
        if (t % 2 == 0 && StatusOnNewConnection(io, service.ip(), big) != 200) ++failures;
      }
    });
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(service.WaitForOpenConnections(0));
  // The large echoes have grown many buffers, so this checks that their room is given back
  // whichever loop served them.
  EXPECT_TRUE(WaitForBufferedAtMost(service.service(), 0));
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
  const auto on_reply = [](std::uint32_t, std::uint32_t, const void* data, std::uint32_t length,
                           void* user, std::uint32_t) {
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
        const std::int32_t rc =
            Library().create_rpc(static_cast<std::uint32_t>(t + 1), service.ip(), 9, 1, body.data(),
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
}  // namespace tarvo::tools::testing
