/*
 * Tests request heads in both directions. The writing tests compare exact bytes through Written(),
 * and EngineHead() composes a whole POST from an address by way of parse_url(). The parsing tests
 * run a table of texts through the shared helpers and then compare the members. Objects that parse
 * are reset first, because a new request already holds a method, target and version.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http/parse_test_util.h"
#include "http/url.h"
#include "http/vocabulary.h"

namespace kelo {
namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns the head after checking that both writers agree on bytes and count. The string starts
// empty, so the appended count must equal its size.
std::string Written(const request& r) {
  std::string out;
  const std::int64_t appended = r.append_to(out);
  EXPECT_EQ(appended, static_cast<std::int64_t>(out.size()));
  std::ostringstream stream;
  EXPECT_EQ(r.write_to(stream), static_cast<std::int64_t>(out.size()));
  EXPECT_EQ(stream.str(), out);
  return out;
}

TEST(RequestTest, WritesRequestLineFieldsAndEmptyLine) {
  EXPECT_EQ(Written(request()), "GET / HTTP/1.1\r\n\r\n");

  request bare;
  // reset() leaves the version empty too, so the line is "PUT", the two fixed separators and the
  // line end.
  bare.reset();
  bare.method = "PUT";
  EXPECT_EQ(Written(bare), "PUT  \r\n\r\n") << "empty members give empty slots";

  struct Row {
    std::uint16_t port;
    const char* host_line;
  };
  // Port 0 has no special meaning to set_host(): only 80 is left out, so 0 is written like 443.
  const Row rows[] = {{80, "Host: srv\r\n"}, {443, "Host: srv:443\r\n"}, {0, "Host: srv:0\r\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    request r;
    r.set_host("srv", row.port);
    EXPECT_EQ(Written(r), std::string("GET / HTTP/1.1\r\n") + row.host_line + "\r\n");
  }
}

// The request the call engine sends, composed the way it composes it.
std::string EngineHead(const std::string& address, std::int64_t body_bytes) {
  request r;
  r.version = protocol::http_1_1;
  r.method = verb::post;
  r.set_keep_alive();
  r.set_content_type("application/octet-stream");
  boost::system::error_code error;
  const url u = parse_url(address, error);
  if (error) {
    // An address that does not parse is sent unchanged as the target, and no Host field is set.
    r.target = address;
  } else {
    r.target = u.request_target();
    if (!u.host.empty()) r.set_host(u.host, u.port());
  }
  r.set_content_length(body_bytes);
  std::string wire;
  r.append_to(wire);
  return wire;
}

TEST(RequestTest, ComposesTheEnginePost) {
  // Without "://" the address has no scheme: "srv" is the host, 81 the port and "/a?b=1" the
  // target. The fields come out in store order, not in the order EngineHead() sets them.
  EXPECT_EQ(EngineHead("srv:81/a?b=1", 42),
            "POST /a?b=1 HTTP/1.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 42\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Host: srv:81\r\n"
            "Keep-Alive: timeout=600,max=1000\r\n"
            "\r\n");
  // A body size of 0 gives no Content-Length line, port 80 is dropped from Host, and the missing
  // path becomes "/".
  EXPECT_EQ(EngineHead("srv:80", 0),
            "POST / HTTP/1.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Host: srv\r\n"
            "Keep-Alive: timeout=600,max=1000\r\n"
            "\r\n");
  // The "a" in the port makes parse_url() fail, which takes the branch with the raw address.
  EXPECT_EQ(EngineHead("srv:8a", 7),
            "POST srv:8a HTTP/1.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 7\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Keep-Alive: timeout=600,max=1000\r\n"
            "\r\n");
}

TEST(RequestTest, ParsesRequestLine) {
  // These sit on either side of the method limit. They outlive the table, which keeps the c_str()
  // pointer taken from m32 valid.
  const std::string m32(32, 'M'), m33(33, 'M');
  struct Row {
    const char* what;
    std::string bytes;
    // Expected result for the whole text: the head's length or -1. In rows with -1 the later
    // members are placeholders that are not compared.
    std::int32_t want;
    const char* method;
    const char* target;
    const char* version;
    Fields fields;
  };
  // In "no version" the blank after "/" ends the target and the line end follows at once, so the
  // head is 6 + 4 = 10 bytes. In "line ends join the target" only the blank after "Host:" ends the
  // target, which leaves "a" as the version.
  const Row rows[] = {
      {"request with a field", "GET /x?y=1 HTTP/1.1\r\nHost: srv\r\n\r\n", 34, "GET", "/x?y=1",
       "HTTP/1.1", {{"Host", "srv"}}},
      {"no fields", "GET / HTTP/1.1\r\n\r\n", 18, "GET", "/", "HTTP/1.1", {}},
      {"blanks before and between words", " \tGET  /x \t HTTP/1.1\r\n\r\n", 24, "GET", "/x",
       "HTTP/1.1", {}},
      {"32-letter method", m32 + " / V\r\n\r\n", 40, m32.c_str(), "/", "V", {}},
      {"no version", "GET / \r\n\r\n", 10, "GET", "/", "", {}},
      {"line ends join the target", "GET /x\r\nHost: a\r\n\r\n", 19, "GET", "/x\r\nHost:", "a",
       {}},
      {"lower-case method", "get / HTTP/1.1", -1, "", "", "", {}},
      {"hyphen in method", "M-POST / HTTP/1.1", -1, "", "", "", {}},
      {"33-letter method", m33 + " / HTTP/1.1", -1, "", "", "", {}},
      {"line end in method", "\r\nGET / HTTP/1.1", -1, "", "", "", {}},
      {"9-byte version", "GET / HTTP/1.10\r\n\r\n", -1, "", "", "", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ExpectSameForEveryCut<request>(r.bytes, r.want, [](request& q) { q.reset(); });
    if (r.want < 0) continue;
    request q;
    q.reset();
    FeedPieces(q, r.bytes, {});
    EXPECT_EQ(q.method, r.method);
    EXPECT_EQ(q.target, r.target);
    EXPECT_EQ(q.version, r.version);
    EXPECT_EQ(Fields(q.fields.begin(), q.fields.end()), r.fields);
  }
}

TEST(RequestTest, ResetStartsANewMessage) {
  request q;
  q.reset();
  // The 26 bytes stop one short of the final line feed, so the head is incomplete and the parser
  // still holds a field and a count of line ends. The field comparison at the end shows that "Old"
  // is gone.
  EXPECT_EQ(q.parse("PUT /a HTTP/1.0\r\nOld: 1\r\n\r", 26), 0);
  q.reset();
  const std::string next = "GET /b HTTP/1.1\r\nNew: 2\r\n\r\n";
  EXPECT_EQ(q.parse(next.data(), static_cast<std::int32_t>(next.size())),
            static_cast<std::int32_t>(next.size()));
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/b");
  EXPECT_EQ(Fields(q.fields.begin(), q.fields.end()), (Fields{{"New", "2"}}));
}

TEST(RequestTest, RejectsBadArguments) {
  request q;
  q.reset();
  // Bad arguments are refused before any state changes, so the same object can still parse a full
  // head below. A null pointer with length 0 is a valid empty piece and gives 0.
  EXPECT_EQ(q.parse(nullptr, 3), -1);
  EXPECT_EQ(q.parse("GET", -3), -1);
  EXPECT_EQ(q.parse(nullptr, 0), 0);
  EXPECT_EQ(q.parse("GET / V\r\n\r\n", 11), 11);
}

}  // namespace
}  // namespace http
}  // namespace kelo
