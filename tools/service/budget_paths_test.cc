// The service's byte budget on the paths only a greedy or odd client takes: the first
// KiB of every connection, charged even past the limit, and the hold-back of a
// connection whose client sends requests and never reads the answers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "tests/loopback.h"
#include "tools/service/connection.h"
#include "tools/service/service.h"
#include "tools/service/service_fixture.h"
#include "tools/service/service_testing.h"

namespace tarvo::tools::testing {
namespace {

// The status of the one answer read from `s` (0 when none came whole), and its body.
int ReadAnswer(tcp::socket& s, std::string* body = nullptr) {
  std::string pending;
  const HttpReply reply = ReadReply(s, &pending);
  if (body != nullptr) *body = reply.body;
  return reply.status;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With a budget of one byte, every connection still takes its first few KiB: a
// request that fits them is answered whether it comes in one piece or its head first;
// one past them is refused.
TEST(BudgetPathsTest, TheFirstKibOfEveryConnectionIsChargedPastTheLimit) {
  ServiceOptions options = WithCatalog(Catalog());
  options.max_buffered_bytes = 1;
  RunningService service(tarvo::testing::TestIp(90), std::move(options));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  // A request of exactly kKeptBytes, and one past them: the body and a field of
  // padding make up the rest.
  const auto request = [](std::size_t body, std::size_t pad = 0) {
    return Post(RequestPacket(5, 1, "", std::string(body, 'b'), 0),
                pad == 0 ? std::string() : "X-Pad: " + std::string(pad, 'p') + "\r\n");
  };
  const std::size_t body = kKeptBytes - 200;
  const std::string at_limit = request(body, kKeptBytes - request(body, 1).size() + 1);
  ASSERT_EQ(at_limit.size(), kKeptBytes);
  const std::string over = request(body, kKeptBytes - request(body, 1).size() + 2);
  const struct Row {
    const char* note;
    std::string bytes;
    bool head_first;  // the head is sent alone, and the body once the service read it
    int status;
  } rows[] = {
      {"a hello", Post(RequestPacket(0, 1, "", "", 0)), false, 200},
      {"a hello, head first", Post(RequestPacket(0, 1, "", "", 0)), true, 200},
      {"3 KiB in one piece", request(3000), false, 200},
      {"3 KiB, head first", request(3000), true, 200},
      {"exactly the first KiB", at_limit, false, 200},
      {"exactly the first KiB, head first", at_limit, true, 200},
      {"past them", over, false, 503},
      {"past them, head first", over, true, 503},
  };
  for (const Row& r : rows) {
    tcp::socket s = Connect(io, service.ip());
    boost::system::error_code ec;
    if (r.head_first) {
      const std::size_t head = r.bytes.find("\r\n\r\n") + 4;
      asio::write(s, asio::buffer(r.bytes.data(), head), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::write(s, asio::buffer(r.bytes.data() + head, r.bytes.size() - head), ec);
    } else {
      asio::write(s, asio::buffer(r.bytes), ec);
    }
    EXPECT_EQ(ReadAnswer(s), r.status) << r.note << " (" << r.bytes.size() << " bytes)";
  }
}

// A client that sends many requests and reads none of the answers gets only as many
// answers as fit 16 KiB of unread bytes (and its own receive buffer) until it reads;
// then it gets the rest, in order.
TEST(BudgetPathsTest, AClientThatNeverReadsGetsNoMoreAnswersUntilItReads) {
  RunningService service(tarvo::testing::TestIp(91), WithCatalog(Catalog()));
  ASSERT_TRUE(service.ok()) << service.error();
  asio::io_context io;
  // The receive buffer is made small before the connection is opened, so that the
  // window the client offers is small from the start.
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(asio::ip::make_address(service.ip()), 80));
  // A hello first, for the echo text that makes the service echo the bodies.
  const std::string hello = Post(RequestPacket(0, 0, "", "", 0));
  asio::write(s, asio::buffer(hello));
  std::string reply;
  ASSERT_EQ(ReadAnswer(s, &reply), 200);
  const std::string echo_text = testing::SplitReply(reply).header.echo_text();
  ASSERT_NE(echo_text, "");
  // Each answer of 4 KiB: the hold-back is reached after a few, the kernel's buffers
  // (megabytes on loopback) long after.
  constexpr int kRequests = 200;
  const std::string body(4096, 'e');
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) requests += Post(RequestPacket(5, i, echo_text, body, 0));
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(requests), ec);
  });
  // The answers given settle: none for a while.
  std::size_t answered = 0;
  for (int quiet = 0, round = 0; quiet < 10 && round < 100; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = Count(service.Log(), " command=5 ");
    quiet = now == answered ? quiet + 1 : 0;
    answered = now;
  }
  EXPECT_GE(answered, 1u);
  // 16 KiB held back, the client's small receive buffer, one answer in flight.
  EXPECT_LE(answered, 16u) << "answers given to a client that reads none";

  std::string got;
  char chunk[16384];
  std::size_t replies = 0;
  while (replies < static_cast<std::size_t>(kRequests)) {
    boost::system::error_code ec;
    const std::size_t n = WaitReadable(s) ? s.read_some(asio::buffer(chunk), ec) : 0;
    if (n == 0 || ec) break;
    got.append(chunk, n);
    replies = Count(got, "HTTP/1.1 200");
  }
  EXPECT_EQ(replies, static_cast<std::size_t>(kRequests)) << "answers read";
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);  // ends a write still waiting
  writer.join();
  // The loop writes a request's line after its answer: the last may come a moment later.
  std::string log = service.Log();
  for (int round = 0;
       round < 100 && Count(log, " command=5 ") < static_cast<std::size_t>(kRequests); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = service.Log();
  }
  EXPECT_EQ(Count(log, " command=5 "), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(Count(log, " status=100 "), 0u) << "bodies not echoed: the answers were small";
}

}  // namespace
}  // namespace tarvo::tools::testing
