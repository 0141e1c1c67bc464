/*
 * Exercises the field-block half of the message head parser, then the lookups, setters and writers
 * that work on the stored fields. A small subclass starts the parser just past the first line, so
 * the inputs are bare field blocks; other tests fill the store through set() instead. Results are
 * mostly compared as ordered name and value pairs or as written text, so spelling, order and
 * repeats count as well as values. The last test writes to streams that differ in whether they can
 * report a position and how much they accept.
 */
#include "http/header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "http/parse_test_util.h"

namespace kelo {
namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A header whose parser stands where a first line has just ended, so that the field
// block can be tested on its own.
class field_block : public header {
 public:
  // Holds only until reset(), which puts the parser back at first_word; from there the base
  // parse() refuses the first byte. A test that parses a second block therefore needs a new
  // object.
  field_block() { state_ = field_name; }
};

// A header that never leaves the first line: the base class alone cannot parse it.
class unstarted : public header {};

// The multimap iterates by folded name and keeps equal names in insertion order, so a comparison
// with this list checks sorting and the order of repeats together.
Fields StoreOrder(const header& h) { return Fields(h.fields.begin(), h.fields.end()); }

// The base append_to() adds neither a first line nor the closing empty line, so the expected texts
// end after the last field's CR LF.
std::string Written(const header& h) {
  std::string out;
  h.append_to(out);
  return out;
}

// Must stay apart from every result parse() can give: -1, 0 and the positive byte counts.
constexpr std::int64_t kAll = -2;  // the head is the whole input

TEST(HeaderTest, ParsesFieldBlock) {
  const std::string n63(63, 'n'), n64(64, 'n'), n65(65, 'n');
  struct Row {
    const char* what;
    std::string bytes;
    std::int64_t want;  // kAll, a byte count, 0 incomplete or -1 malformed
    Fields fields;      // checked unless malformed
  };
  const Row rows[] = {
      {"fields then body", "Host: a\r\nX-Y:  b c \r\n\r\nBODY", 23,
       {{"Host", "a"}, {"X-Y", "b c "}}},
      {"a repeated name keeps both, names and values as received",
       "content-length: 10\r\nContent-Length: 20\r\n\r\n", kAll,
       {{"content-length", "10"}, {"Content-Length", "20"}}},
      {"repeats stay in the order received, among other names",
       "B: 1\r\nA: x\r\nb: 2\r\nC: y\r\nB: 3\r\n\r\n", kAll,
       {{"A", "x"}, {"B", "1"}, {"b", "2"}, {"B", "3"}, {"C", "y"}}},
      {"empty value drops the line", "A:\r\nB: x\r\n\r\n", kAll, {{"B", "x"}}},
      {"empty name drops the line", ": v\r\nC: w\r\n\r\n", kAll, {{"C", "w"}}},
      {"line without colon is dropped", "junk\r\nA: 1\r\n\r\n", kAll, {{"A", "1"}}},
      {"leading blanks skipped, no continuation lines", "A: 1\r\n \t B: 2\r\n\r\n", kAll,
       {{"A", "1"}, {"B", "2"}}},
      {"tabs are blanks; inner and trailing ones kept", "A:\t x\ty \t\r\n\r\n", kAll,
       {{"A", "x\ty \t"}}},
      {"colon, NUL and high bytes are value bytes", std::string("K: a:\0\xff\r\n\r\n", 11),
       kAll, {{"K", std::string("a:\0\xff", 4)}}},
      {"NUL and high bytes are name bytes", std::string("\xe9\0: v\r\n\r\n", 9), kAll,
       {{std::string("\xe9\0", 2), "v"}}},
      {"63-byte name", n63 + ": x\r\n\r\n", kAll, {{n63, "x"}}},
      {"64-byte name with a value", n64 + ": x\r\n\r\n", -1, {}},
      {"64-byte name with blanks only", n64 + ": \t\r\n\r\n", kAll, {}},
      {"65-byte name", n65 + ": x", -1, {}},
      {"blank inside a name", "Na me: x", -1, {}},
      {"blank after a name", "Name : x", -1, {}},
      {"colon after three line ends", "\r\n\r:", -1, {}},
      {"empty line ends the block", "A: b\r\n\r\nX", 8, {{"A", "b"}}},
      {"a line of blanks is the empty line", "A: b\r\n \r\nX", 9, {{"A", "b"}}},
      {"name byte after three line ends is the body", "A: b\r\n\rX", 7, {{"A", "b"}}},
      {"two bare line feeds do not end it", "A: b\n\nX", 0, {{"A", "b"}}},
      {"no fields at all", "\r\n\r\n", 4, {}},
      {"values have no length limit", "V: " + std::string(5000, 'v') + "\r\n\r\n", kAll,
       {{"V", std::string(5000, 'v')}}},
      {"nothing yet", "", 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::int64_t want =
        r.want == kAll ? static_cast<std::int64_t>(r.bytes.size()) : r.want;
    ExpectSameForEveryCut<field_block>(r.bytes, want, [](field_block&) {});
    field_block h;
    FeedPieces(h, r.bytes, {});
    // A malformed block can leave fields stored from the lines before the bad byte, so the store
    // is compared only for the other results.
    if (want >= 0) {
      EXPECT_EQ(StoreOrder(h), r.fields);
    }
  }
}

TEST(HeaderTest, ReportsCompletionThatAZeroResultHides) {
  // Three line ends close one call and a name byte opens the next: the head ended with
  // the earlier call, so none of the new bytes is consumed.
  field_block h;
  // All 7 bytes are consumed and the line-end counter stands at 3, one short of the fourth that
  // would complete the head by itself.
  EXPECT_EQ(h.parse("A: b\r\n\r", 7), 0);
  EXPECT_FALSE(h.is_complete());
  EXPECT_EQ(h.parse("X", 1), 0);
  EXPECT_TRUE(h.is_complete());
  // The parser returned before adding X to the name or clearing the counter, so the same byte
  // takes the same branch again.
  EXPECT_EQ(h.parse("X", 1), 0) << "the unconsumed byte must not change the outcome";
  EXPECT_EQ(StoreOrder(h), (Fields{{"A", "b"}}));
  h.reset();
  EXPECT_FALSE(h.is_complete());
}

TEST(HeaderTest, RejectsBadArgumentsWithoutReading) {
  const char bytes[] = "A: b\r\n\r\n";
  field_block h;
  EXPECT_EQ(h.parse(nullptr, 1), -1);
  EXPECT_EQ(h.parse(bytes, -1), -1);
  // The smallest value has no positive counterpart in 32 bits, so this also guards against a
  // length check that negates it.
  EXPECT_EQ(h.parse(bytes, std::numeric_limits<std::int32_t>::min()), -1);
  EXPECT_EQ(h.parse(nullptr, 0), 0);
  // None of that moved the parser: the whole block still parses.
  EXPECT_EQ(h.parse(bytes, 8), 8);

  unstarted u;
  // The parser still stands at first_word, which the base class does not handle, so the first byte
  // already fails.
  EXPECT_EQ(u.parse(bytes, 8), -1);
}

TEST(HeaderTest, ContentLength) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* value;  // nullptr: no such field
    std::int64_t want;
  };
  // The two rows around the maximum meet at the last digit, with n at 922337203685477580. For 7
  // the limit (kMax - 7) / 10 is that same number and the digit is taken; for 8 the limit is one
  // less and the result is -1. Leading zeros keep n at 0, so a long text alone does not overflow.
  // The empty value and the one with a leading blank need set(), because the parser drops the
  // first and strips the second.
  const Row rows[] = {
      {nullptr, -1},
      {"", -1},
      {"abc", -1},
      {"-5", -1},
      {" 7", -1},
      {"+7", -1},
      {"123abc", 123},
      {"5 6", 5},
      {"0", 0},
      {"0000000000000000000000000042", 42},
      {"9223372036854775807", kMax},
      {"9223372036854775808", -1},
      {"18446744073709551621", -1},  // 2^64 + 5: wrapping would give 5
      {"99999999999999999999999999999", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    field_block h;
    // With no length field stored, the search for Content-Length lands on this next name in order,
    // so the lookup has to compare names and not just trust the position.
    h.set("Content-Type", "x");
    if (r.value) h.set("cOnTeNt-LeNgTh", r.value);
    EXPECT_EQ(h.content_length(), r.want);
  }
}

// A parsed head holding a name more than once: the single-value reads take the first
// occurrence (a later Content-Length cannot change the framing), the visitor sees every
// one in order, and set() leaves one field under the name first stored.
TEST(HeaderTest, ReadsRepeatedFields) {
  const std::string bytes =
      "Content-Length: 10\r\nx: 1\r\nCONTENT-LENGTH: 20\r\nX: 2\r\ncontent-length: 30\r\n\r\n";
  field_block h;
  ASSERT_EQ(h.parse(bytes.data(), static_cast<std::int32_t>(bytes.size())),
            static_cast<std::int32_t>(bytes.size()));
  EXPECT_EQ(h.content_length(), 10);
  ASSERT_NE(h.value("content-length"), nullptr);
  EXPECT_EQ(*h.value("content-length"), "10");
  // A prefix sorts before the full name, so the search stops at Content-Length itself and only the
  // equality check turns it down. The longer name below stops at x instead.
  EXPECT_EQ(h.value("Content-Lengt"), nullptr);
  EXPECT_EQ(h.value("Content-Length2"), nullptr);

  struct Row {
    const char* name;
    std::vector<std::string> values;
  };
  const Row rows[] = {
      {"content-length", {"10", "20", "30"}},
      {"X", {"1", "2"}},
      {"Y", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> seen;
    h.for_each_value(r.name, [&seen](const std::string& v) { seen.push_back(v); });
    EXPECT_EQ(seen, r.values);
  }

  // The value of the first entry is replaced in place, which keeps its spelling, and the entries
  // for 20 and 30 are erased.
  h.set("CONTENT-length", "5");
  EXPECT_EQ(Written(h), "Content-Length: 5\r\nx: 1\r\nX: 2\r\n");
  h.set_content_length(0);
  EXPECT_EQ(Written(h), "x: 1\r\nX: 2\r\n");
}

TEST(HeaderTest, FindsTokensInEveryFieldOfAName) {
  struct Row {
    const char* bytes;  // the field block
    const char* token;
    bool listed;
  };
  // Items are compared whole after trimming, so closed, x-close and the quoted form do not match,
  // and the empty items between commas equal no token here.
  const Row rows[] = {
      {"Connection: close\r\n\r\n", "close", true},
      {"connection: CLOSE\r\n\r\n", "Close", true},
      {"Connection: keep-alive, close\r\n\r\n", "close", true},
      {"Connection: close ,keep-alive\r\n\r\n", "keep-alive", true},
      {"Connection:\tupgrade ,\t close \t\r\n\r\n", "close", true},
      {"Connection: keep-alive\r\nConnection: close\r\n\r\n", "close", true},
      {"Connection: keep-alive\r\n\r\n", "close", false},
      {"Connection: closed, noclose, x-close\r\n\r\n", "close", false},
      {"Connection: \"close\"\r\n\r\n", "close", false},
      {"Connection: clo se\r\n\r\n", "close", false},
      {"Connection: ,,\r\n\r\n", "close", false},
      {"Proxy-Connection: close\r\n\r\n", "close", false},  // another name
      {"\r\n\r\n", "close", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    field_block h;
    const std::string bytes = r.bytes;
    ASSERT_GT(h.parse(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    EXPECT_EQ(h.has_token("Connection", r.token), r.listed);
  }
}

TEST(HeaderTest, SettersKeepTheNameFirstStored) {
  struct Row {
    std::int64_t n;
    const char* written;
  };
  const Row rows[] = {
      {0, ""},
      {-3, ""},
      {1, "content-length: 1\r\n"},
      {5000000000, "content-length: 5000000000\r\n"},
      {std::numeric_limits<std::int64_t>::max(), "content-length: 9223372036854775807\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    field_block h;
    // The field exists beforehand, so the rows for 0 and -3 show a removal rather than a field
    // that was never added.
    h.set("content-length", "99");
    h.set_content_length(r.n);
    EXPECT_EQ(Written(h), r.written);
  }

  field_block h;
  h.set("CONTENT-TYPE", "text/plain");
  h.set_content_type("application/octet-stream");
  EXPECT_EQ(Written(h), "CONTENT-TYPE: application/octet-stream\r\n");
  h.set_content_type("");
  EXPECT_EQ(Written(h), "");
}

TEST(HeaderTest, KeepAliveFields) {
  field_block h;
  h.set_keep_alive();
  EXPECT_EQ(Written(h), "Connection: Keep-Alive\r\nKeep-Alive: timeout=600,max=1000\r\n");
}

TEST(HeaderTest, WritesInCaseInsensitiveOrder) {
  struct Row {
    const char* what;
    std::vector<std::string> set_in_order;
    std::string written_names;
  };
  const Row rows[] = {
      {"not insertion order", {"Host", "Content-Type", "connection"},
       "connection Content-Type Host "},
      // '_' (95) lies between the upper-case (65-90) and lower-case (97-122) letters,
      // and 0xE9 is above every ASCII byte only when bytes compare unsigned.
      {"folded to lower case, bytes unsigned, shorter first",
       {"Zed", "\xe9", "ab", "_x", "a"}, "_x a ab Zed \xe9 "},
      {"one name in any case", {"a", "A"}, "a "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    field_block h;
    for (const std::string& name : r.set_in_order) h.set(name, "v");
    std::string names;
    for (const auto& f : h.fields) names += f.first + " ";
    EXPECT_EQ(names, r.written_names);
  }
}

// Takes at most `capacity` characters and cannot report a position, like a pipe.
class sink_buf : public std::streambuf {
 public:
  // No put area is set up, so each character written reaches overflow() and the capacity is exact.
  explicit sink_buf(std::size_t capacity) : capacity_(capacity) {}
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    // An end-of-file argument means there is no character to store; anything but end-of-file
    // reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (taken.size() >= capacity_) return traits_type::eof();
    taken.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::size_t capacity_;
};

TEST(HeaderTest, WriteToCountsWhatTheStreamTook) {
  field_block h;
  h.set("A", "1");
  h.set("B", "22");
  const std::string bytes = "A: 1\r\nB: 22\r\n";

  std::string text = "pre";
  // The result is the growth, 6 bytes for the first line and 7 for the second, without the 3
  // already in the text.
  EXPECT_EQ(h.append_to(text), 13);
  EXPECT_EQ(text, "pre" + bytes);

  std::ostringstream seekable;
  seekable << "earlier";
  // The put position moves from 7 to 20, and the difference is reported.
  EXPECT_EQ(h.write_to(seekable), 13);
  EXPECT_EQ(seekable.str(), "earlier" + bytes);

  sink_buf pipe_like(1000);
  std::ostream unseekable(&pipe_like);
  // The stream buffer does not override seeking, so tellp() gives -1 and the count falls back to
  // the number of bytes handed over.
  EXPECT_EQ(h.write_to(unseekable), 13);
  EXPECT_EQ(pipe_like.taken, bytes);

  sink_buf full(5);
  std::ostream short_stream(&full);
  // The sixth character is refused, which puts the stream in a failed state; the 5 already taken
  // are not reported.
  EXPECT_LT(h.write_to(short_stream), 0);

  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  EXPECT_LT(h.write_to(failed), 0);
}

}  // namespace
}  // namespace http
}  // namespace kelo
