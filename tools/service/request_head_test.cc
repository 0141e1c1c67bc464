/*
 * Checks the head reader with two tables of requests. The scanner rows each run at several piece
 * sizes with a fresh HeadScanner, so a result that depended on how the bytes arrive would show up.
 * The parser rows are complete heads starting at the request line; their status is compared, and
 * then either the parsed values or the untouched output.
 */
#include "tools/service/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::tools {
namespace {

using Result = HeadScanner::Result;

// Scans `bytes` as they would arrive in pieces of `piece` bytes (0: at once).
Result ScanInPieces(const std::string& bytes, std::size_t piece, HeadScanner* scanner) {
  Result r = Result::kIncomplete;
  // Each round offers a longer prefix of the same buffer, as Scan requires, rather than the next
  // piece alone. Five bytes in pieces of 2 give lengths 2, 4 and 5.
  for (std::size_t have = piece == 0 ? bytes.size() : piece;; have += piece) {
    // The clamp makes the last round end exactly at the input's size, which is also what stops the
    // loop.
    if (have > bytes.size()) have = bytes.size();
    r = scanner->Scan(bytes.data(), have);
    if (r != Result::kIncomplete || have == bytes.size()) return r;
  }
}

TEST(HeadScannerTest, FindsTheSameEndAtEverySplitPoint) {
  // Exactly as many fields as kMaxRequestFields allows; the "101 fields" row adds one more to
  // cross the limit.
  const std::string fields_100 = [] {
    std::string f;
    for (int i = 0; i < 100; ++i) f += "F" + std::to_string(i) + ": v\r\n";
    return f;
  }();
  // `start` and `end` are compared for kComplete rows alone. In the size rows, 14 bytes of request
  // line, 3 of "X: " and 4 of line ends make 21, so filling with the limit minus 21 hits it
  // exactly.
  struct Row {
    const char* note;
    std::string bytes;
    Result result;
    std::size_t start;
    std::size_t end;  // with kComplete
  } rows[] = {
      {"a head and a body", "POST / HTTP/1.1\r\nHost: t\r\n\r\nBODY", Result::kComplete, 0, 28},
      {"no fields", "POST / HTTP/1.1\r\n\r\n", Result::kComplete, 0, 19},
      {"empty lines first", "\r\n\r\nPOST / HTTP/1.1\r\n\r\n", Result::kComplete, 4, 23},
      {"not yet ended", "POST / HTTP/1.1\r\nHost: t\r\n", Result::kIncomplete, 0, 0},
      {"ends on a CR", "POST / HTTP/1.1\r\nHost: t\r\n\r", Result::kIncomplete, 0, 0},
      {"a bare LF", "POST / HTTP/1.1\nHost: t\r\n\r\n", Result::kBadLineEnd, 0, 0},
      {"a bare CR", "POST / HTTP/1.1\r\nHost: t\rX\r\n\r\n", Result::kBadLineEnd, 0, 0},
      {"CR CR LF", "POST / HTTP/1.1\r\r\n\r\n", Result::kBadLineEnd, 0, 0},
      {"100 fields", "P / HTTP/1.1\r\n" + fields_100 + "\r\n", Result::kComplete, 0,
       14 + fields_100.size() + 2},
      {"101 fields", "P / HTTP/1.1\r\n" + fields_100 + "X: y\r\n\r\n", Result::kTooManyFields, 0,
       0},
      {"a head of exactly the largest size",
       "P / HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes - 21, 'a') + "\r\n\r\n",
       Result::kComplete, 0, kMaxRequestHeadBytes},
      {"one byte more",
       "P / HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes - 20, 'a') + "\r\n\r\n",
       Result::kTooLarge, 0, 0},
  };
  for (const Row& r : rows) {
    // Pieces of one byte split every CR from its LF; 2 and 7 put the splits at other places, and 0
    // passes everything at once.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      HeadScanner scanner;
      // A wrong result ends the test here, since the offsets below would mean nothing after it.
      ASSERT_EQ(ScanInPieces(r.bytes, piece, &scanner), r.result) << r.note << ", pieces " << piece;
      if (r.result == Result::kComplete) {
        EXPECT_EQ(scanner.start(), r.start) << r.note;
        EXPECT_EQ(scanner.head_bytes(), r.end) << r.note << ", pieces " << piece;
      }
    }
  }
}

// In rows with a nonzero status the last three columns are placeholders and are not compared.
TEST(ParseRequestHeadTest, ReadsTheFramingAndTheConnectionsFate) {
  struct Row {
    const char* note;
    std::string head;
    int status;
    std::int64_t length;
    bool close;
    bool expect_continue;
  } rows[] = {
      {"keep-alive by default in HTTP/1.1",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n", 0, 7, false, false},
      {"close asked among other tokens",
       "POST / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, CLOSE\r\nContent-Length: 0\r\n\r\n", 0,
       0, true, false},
      {"HTTP/1.0 closes unless asked to keep alive", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\n",
       0, 1, true, false},
      {"HTTP/1.0 keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", 0, 1, false,
       false},
      {"100-continue, any letter case",
       "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-Continue\r\nContent-Length: 9\r\n\r\n", 0, 9,
       false, true},
      {"100-continue ignored in HTTP/1.0",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", 0, 9, true, false},
      {"field names in any letter case",
       "POST / HTTP/1.1\r\nhOsT: t\r\ncontent-LENGTH:  12 \r\n\r\n", 0, 12, false, false},
      {"a length of many digits",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413, 0,
       false, false},
      {"no length", "POST / HTTP/1.1\r\nHost: t\r\n\r\n", 411, 0, false, false},
      {"not a POST", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", 405, 0, false, false},
      {"an empty field name", "POST / HTTP/1.1\r\nHost: t\r\n: x\r\n\r\n", 400, 0, false, false},
      {"a line without a colon", "POST / HTTP/1.1\r\nHost: t\r\nX\r\n\r\n", 400, 0, false, false},
  };
  for (const Row& r : rows) {
    RequestHead head;
    // No accepted head can produce a negative length, so finding -5 afterwards proves that a
    // refusal left the output alone.
    head.content_length = -5;
    std::string why;
    const int status = ParseRequestHead(r.head.data(), r.head.size(), &head, &why);
    // The reason is printed with a mismatch, which tells which check refused the head.
    EXPECT_EQ(status, r.status) << r.note << ": " << why;
    if (r.status == 0) {
      EXPECT_EQ(head.content_length, r.length) << r.note;
      EXPECT_EQ(head.close, r.close) << r.note;
      EXPECT_EQ(head.expect_continue, r.expect_continue) << r.note;
    } else {
      EXPECT_EQ(head.content_length, -5) << r.note << ": untouched on a refusal";
      EXPECT_FALSE(why.empty()) << r.note;
    }
  }
}

}  // namespace
}  // namespace tarvo::tools
