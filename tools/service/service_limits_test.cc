// tarvo-service's limits: the time limits on silent, slow and idle connections, the
// connection slots in total and per client, the buffered-bytes budget, the caps the
// descriptor limit sets, and each limit option from the program's command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback.h"
#include "tools/service/connection.h"
#include "tools/service/echo_texts.h"
#include "tools/service/responder.h"
#include "tools/service/service.h"
#include "tools/service/service_fixture.h"
#include "tools/service/service_testing.h"

namespace tarvo::tools::testing {
namespace {

// --- Slow and silent clients. ---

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
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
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
  const std::string head_only = "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(4000, 'x');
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
  EXPECT_EQ(Library().download_addr(1, service.ip(), 1, 0, 10000, buffer, &size), TARVORPC_OK);
  const std::string log = service.StoppedLog();
  for (const Row& r : rows)
    EXPECT_NE(log.find(r.logged), std::string::npos) << r.note << "\n" << log;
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

// --- Connection slots. ---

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

// --- The buffered-bytes budget. ---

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

// --- Caps from the descriptor limit. ---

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

// --- The program's limit options, each from its command line. ---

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

}  // namespace
}  // namespace tarvo::tools::testing
