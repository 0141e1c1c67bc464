// How tarvo-service reads requests off a connection: heads and their fields, the
// body's length, requests that come a byte at a time or many at once, keep-alive
// and the close after every framing error.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>

#include "tests/loopback.h"
#include "tools/service/service.h"
#include "tools/service/service_fixture.h"
#include "tools/service/service_testing.h"

namespace tarvo::tools::testing {
namespace {

// `n` distinct fields, each a line.
std::string ManyFields(int n) {
  std::string fields;
  for (int i = 0; i < n; ++i) fields += "X-Field-" + std::to_string(i) + ": value\r\n";
  return fields;
}

// Reads `count` answers and checks they carry the sequence numbers from
// `first` on, in order.
void ExpectAnswersInOrder(tcp::socket& s, std::uint32_t first, std::uint32_t count) {
  std::string pending;
  for (std::uint32_t i = 0; i < count; ++i) {
    const HttpReply reply = ReadReply(s, &pending);
    ASSERT_TRUE(reply.complete) << "answer " << i;
    ASSERT_EQ(SplitReply(reply.body).header.sequence(), first + i);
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
    asio::write(s, asio::buffer(Post(RequestPacket(0, 1, "", "", 0), "Connection: close\r\n")));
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
  EXPECT_EQ(Library().download_addr(1, service.ip(), 7, 0, 10000, buffer, &size), 1000);
  EXPECT_EQ(Library().download_addr_v2(1, service.ip(), 7, "", 10000, buffer, &size), TARVORPC_OK);
  EXPECT_GT(size, 0u);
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
  for (std::uint32_t i = 0; i < kRequests; ++i) requests += Post(RequestPacket(0, i, "", "", 0));
  asio::write(s, asio::buffer(requests));
  ExpectAnswersInOrder(s, 0, kRequests);
}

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

}  // namespace
}  // namespace tarvo::tools::testing
