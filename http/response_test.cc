#include "http/response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http/parse_test_util.h"

namespace kelo {
namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::int32_t kMaxStatus = std::numeric_limits<std::int32_t>::max();

TEST(ResponseTest, ParsesStatusLine) {
  const std::string a4096(4096, 'a');
  struct Row {
    const char* what;
    std::string bytes;
    std::int32_t want;
    const char* version;
    std::int32_t status;
    std::string reason;
    Fields fields;
  };
  const Row rows[] = {
      {"head and body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 38, "HTTP/1.1", 200,
       "OK", {{"Content-Length", "5"}}},
      {"blanks around words, kept inside and after the reason",
       "  HTTP/1.0   404   Not  Found  \r\nA: b\r\n\r\n", 41, "HTTP/1.0", 404, "Not  Found  ",
       {{"A", "b"}}},
      {"no fields", "HTTP/1.1 200 OK\r\n\r\n", 19, "HTTP/1.1", 200, "OK", {}},
      {"a proxy's two challenges both kept, in order",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
       "Content-Length: 0\r\nproxy-authenticate: Basic realm=\"p\"\r\n\r\n",
       128, "HTTP/1.1", 407, "Proxy Authentication Required",
       {{"Content-Length", "0"},
        {"Proxy-Authenticate", "NTLM"},
        {"proxy-authenticate", "Basic realm=\"p\""}}},
      {"no reason", "HTTP/1.1 204\r\n\r\n", 16, "HTTP/1.1", 204, "", {}},
      {"all-zero code ending the line", "HTTP/1.1 000\r\n\r\n", 16, "HTTP/1.1", 0, "", {}},
      {"any 8-byte version", "HTTP/2.0 200 OK\r\n\r\n", 19, "HTTP/2.0", 200, "OK", {}},
      {"name byte after three line ends", "HTTP/1.1 200 OK\r\n\rX", 18, "HTTP/1.1", 200, "OK",
       {}},
      {"largest 32-bit code", "HTTP/1.1 2147483647 X\r\n\r\n", 25, "HTTP/1.1", kMaxStatus, "X",
       {}},
      {"code past 32 bits saturates", "HTTP/1.1 2147483648 X\r\n\r\n", 25, "HTTP/1.1",
       kMaxStatus, "X", {}},
      // 2^32 wraps to 0 in 32 bits, and a zero code before a reason is malformed.
      {"code of 2^32 before a reason", "HTTP/1.1 4294967296 OK\r\n\r\n", 26, "HTTP/1.1",
       kMaxStatus, "OK", {}},
      {"a hundred digits", "HTTP/1.1 " + std::string(100, '9') + "\r\n\r\n", 113, "HTTP/1.1",
       kMaxStatus, "", {}},
      {"4096-byte reason", "HTTP/1.1 200 " + a4096 + "\r\n\r\n", 4113, "HTTP/1.1", 200, a4096,
       {}},
      {"4096-byte reason and trailing blanks", "HTTP/1.1 200 " + a4096 + " \t \r\n\r\n", 4116,
       "HTTP/1.1", 200, a4096 + " \t ", {}},
      {"4097-byte reason", "HTTP/1.1 200 " + a4096 + "a\r\n\r\n", -1, "", 0, "", {}},
      {"zero code before a reason", "HTTP/1.1 0 OK\r\n\r\n", -1, "", 0, "", {}},
      {"7-byte version", "HTTP/11 200 OK", -1, "", 0, "", {}},
      {"9-byte version", "HTTP/1.11 200", -1, "", 0, "", {}},
      {"line end before the status line", "\r\nHTTP/1.1 200 OK\r\n\r\n", -1, "", 0, "", {}},
      {"line end after the version", "HTTP/1.1\r\n\r\n", -1, "", 0, "", {}},
      {"letter in the code", "HTTP/1.1 200OK", -1, "", 0, "", {}},
      {"head not yet ended", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", 0, "HTTP/1.1",
       200, "OK", {{"Content-Length", "5"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ExpectSameForEveryCut<response>(r.bytes, r.want, [](response& m) { m.reset(); });
    if (r.want < 0) continue;
    response m;
    m.reset();
    FeedPieces(m, r.bytes, {});
    EXPECT_EQ(m.version, r.version);
    EXPECT_EQ(m.status, r.status);
    EXPECT_EQ(m.reason, r.reason);
    EXPECT_EQ(Fields(m.fields.begin(), m.fields.end()), r.fields);
  }
}

TEST(ResponseTest, FramesBodyWithContentLength) {
  // The lower-case field name shows that content_length() finds the field whatever its letter
  // case. The head is 24 bytes of status line, 17 of field and 4 of line ends, 45 in all; "+next"
  // lies beyond the body.
  const std::string bytes = "HTTP/1.1 404 Not Found\r\ncontent-length: 5\r\n\r\nhello+next";
  response m;
  m.reset();
  const std::int32_t head = m.parse(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  // This must stop the test on failure: head becomes an offset below, and -1 cast to an unsigned
  // size would make substr() throw.
  ASSERT_EQ(head, 45);
  ASSERT_EQ(m.content_length(), 5);
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(head), 5), "hello");
}

TEST(ResponseTest, TellsWhetherTheConnectionEnds) {
  struct Row {
    const char* head;
    bool ends;
  };
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nconnection: Upgrade, CLOSE\r\n\r\n", true},
      {"HTTP/1.1 407 No\r\nProxy-Connection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\n\r\n", true},
      {"http/1.0 200 OK\r\n\r\n", false},  // the version compares exactly
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.head);
    const std::string bytes = r.head;
    response m;
    m.reset();
    ASSERT_EQ(m.parse(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    EXPECT_EQ(m.ends_connection(), r.ends);
  }
}

TEST(ResponseTest, ResetStartsANewMessage) {
  // An earlier message cut off where the parser holds something: a partial name, a
  // partial value, or a count of line ends. None of it may leak into the next message.
  const char* const cut_offs[] = {
      "HTTP/1.0 500 Old\r\nA: 1\r\nXy",
      "HTTP/1.0 500 Old\r\nA: 1\r\nXy: z",
      "HTTP/1.0 500 Old\r\nA: 1\r\n\r",
  };
  for (const std::string old : cut_offs) {
    SCOPED_TRACE(old);
    response m;
    m.reset();
    // A result of 0 confirms that the old message really is unfinished, so the reset below acts on
    // a parser in mid-message.
    ASSERT_EQ(m.parse(old.data(), static_cast<std::int32_t>(old.size())), 0);
    // If the old version survived, the next "H" would be its ninth byte and parse() would return
    // -1.
    m.reset();
    EXPECT_FALSE(m.is_complete());
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.reason, "");
    const std::string next = "HTTP/1.1 200 OK\r\nB: 2\r\n\r\n";
    // The result must be the full length of the new text. A leftover count of line ends could end
    // the head early, and the field comparison below would reveal a leftover name or value.
    EXPECT_EQ(m.parse(next.data(), static_cast<std::int32_t>(next.size())),
              static_cast<std::int32_t>(next.size()));
    EXPECT_EQ(m.version, "HTTP/1.1");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.reason, "OK");
    EXPECT_EQ(Fields(m.fields.begin(), m.fields.end()), (Fields{{"B", "2"}}));
  }
}

TEST(ResponseTest, RejectsBadArguments) {
  response m;
  m.reset();
  // The arguments are checked before the state is touched, so the object still parses a complete
  // 19-byte head at the end.
  EXPECT_EQ(m.parse(nullptr, 8), -1);
  EXPECT_EQ(m.parse("HTTP/1.1", -8), -1);
  EXPECT_EQ(m.parse(nullptr, 0), 0);
  EXPECT_EQ(m.parse("HTTP/1.1 200 OK\r\n\r\n", 19), 19);
}

TEST(ResponseTest, WritesStatusLineWithTheKnownPhrase) {
  struct Row {
    std::int32_t status;
    const char* stored_reason;
    bool with_field;
    const char* written;
  };
  // 299 and -5 have no phrase, yet the space after the code is still written. The 200 row stores a
  // different reason to show that the phrase comes from the code alone.
  const Row rows[] = {
      {404, "", false, "HTTP/1.1 404 Not Found\r\n\r\n"},
      {299, "", false, "HTTP/1.1 299 \r\n\r\n"},
      {-5, "", false, "HTTP/1.1 -5 \r\n\r\n"},
      {200, "Whatever", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    response m;
    m.status = r.status;
    m.reason = r.stored_reason;
    if (r.with_field) m.set_content_length(5);
    const std::int64_t size = static_cast<std::int64_t>(std::string(r.written).size());
    // Text already present shows that append_to() adds to the string and counts only its own
    // bytes.
    std::string out = "pre";
    EXPECT_EQ(m.append_to(out), size);
    EXPECT_EQ(out, std::string("pre") + r.written);
    std::ostringstream stream;
    EXPECT_EQ(m.write_to(stream), size);
    EXPECT_EQ(stream.str(), r.written);
  }
}

}  // namespace
}  // namespace http
}  // namespace kelo
