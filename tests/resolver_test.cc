// End-to-end: a call to a named server whose name server reads queries and never
// answers ends within its time limit, with 1 (no usable address), however long the
// resolver itself would keep retrying. Runs only under tests/private_resolver.sh,
// which gives the process name-service files of its own; on its own it skips, so that
// no lookup ever reaches the machine's resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

constexpr std::int64_t kMarginMs = 3000;
const char* const kSilentName = "silent.tarvo-test";
const char* const kListedName = "listed.tarvo-test";

// Reads every query sent to `ip`:53 and answers none.
class SilentNameServer {
 public:
  explicit SilentNameServer(const char* ip) : ip_(ip) {
    // The address is this run's own (tests/private_resolver.sh claims it), but Wine
    // binds a datagram socket for a loopback address to port 53 of every address of
    // the loopback device: the same test of another run under Wine holds the port
    // while it runs (seconds), so an address in use is tried again for a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      socket_ = BindDatagram(ip, 53, &error_);
      if (socket_ != kInvalidSocket || std::chrono::steady_clock::now() > give_up) break;
      const std::string name = DescribeSocketError(error_).name;
      if (name != "EADDRINUSE" && name != "WSAEADDRINUSE") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (socket_ != kInvalidSocket) reader_ = std::thread([this] { Read(); });
  }
  ~SilentNameServer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    CloseSocket(&socket_);
  }
  bool ok() const { return socket_ != kInvalidSocket; }
  // Why the name server could not start, for the test's message.
  std::string failure() const {
    const SocketErrorText e = DescribeSocketError(error_);
    return "cannot listen on " + ip_ + ":53: " + e.name + " (" + e.text + ", " +
           std::to_string(error_) + ")";
  }
  int queries() const { return queries_; }

 private:
  void Read() {
    std::uint8_t datagram[1500];
    while (!stop_) {
      if (WaitReadable(socket_, 50) && ReceiveSome(socket_, datagram, sizeof datagram) > 0) {
        ++queries_;
      }
    }
  }

  std::string ip_;
  int error_ = 0;
  SocketHandle socket_ = kInvalidSocket;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread reader_;
};

class ResolverTest : public HostTest {
 protected:
  void SetUp() override {
    const char* ns = std::getenv("TARVO_TEST_NAMESERVER");
    const char* listed = std::getenv("TARVO_TEST_LISTED");
    if (ns == nullptr || listed == nullptr) {
      GTEST_SKIP() << "runs only under tests/private_resolver.sh";
    }
    ns_ip_ = ns;
    listed_ip_ = listed;
  }

  std::string ns_ip_;
  std::string listed_ip_;
};

std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST_F(ResolverTest, ALookupThatNeverAnswersEndsTheCallAtItsLimit) {
  SilentNameServer name_server(ns_ip_.c_str());
  ASSERT_TRUE(name_server.ok()) << name_server.failure();
  struct Row {
    const char* what;
    std::int32_t limit_ms;
    bool download_addr;
  };
  // The later rows ask while the first row's lookup is still waiting on the resolver.
  const Row rows[] = {
      {"CreateRpc, 500 ms", 500, false},
      {"RpcRequestDownloadAddr, 800 ms", 800, true},
      {"CreateRpc, 1 ms", 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto start = std::chrono::steady_clock::now();
    Captured got;
    std::string text;
    const std::int32_t rc = r.download_addr ? Addr(kSilentName, 2, 5, &text, r.limit_ms)
                                            : Rpc(kSilentName, "x", &got, r.limit_ms);
    const std::int64_t elapsed_ms = MsSince(start);
    std::cout << "lookup that never answers: " << r.what << ": limit " << r.limit_ms
              << " ms, elapsed " << elapsed_ms << " ms, result " << rc << "\n";
    EXPECT_EQ(rc, 1);
    EXPECT_LE(elapsed_ms, r.limit_ms + kMarginMs);
    EXPECT_EQ(got.calls, 0);
  }
  // The calls really asked the name server (and so would have waited on it).
  EXPECT_GE(name_server.queries(), 1);

  // Threads asking at once all end by their limits.
  std::vector<std::thread> threads;
  std::vector<std::int32_t> rc(4, -1);
  std::vector<std::int64_t> elapsed(4, 0);
  for (std::size_t i = 0; i < rc.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      Captured got;
      rc[i] = Rpc(i % 2 == 0 ? kSilentName : "other.tarvo-test", "x", &got, 300);
      elapsed[i] = MsSince(start);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rc.size(); ++i) {
    EXPECT_EQ(rc[i], 1) << i;
    EXPECT_LE(elapsed[i], 300 + kMarginMs) << i;
  }
}

TEST_F(ResolverTest, ANameTheResolverAnswersIsUsedAsBefore) {
  Peer peer(listed_ip_.c_str());
  ASSERT_TRUE(peer.ok());
  Captured got;
  ASSERT_EQ(Rpc(kListedName, "named", &got, 5000), 0);
  EXPECT_EQ(got.data, "named");
  ASSERT_EQ(peer.Requests().size(), 2u);
  // The Host field names the server as the host gave it.
  EXPECT_NE(peer.Requests()[1].head.find("Host: listed.tarvo-test"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::testing
