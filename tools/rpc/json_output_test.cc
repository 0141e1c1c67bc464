#include "tools/rpc/json_output.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::tools {
namespace {

// Every line must stay one valid JSON object whatever bytes the service sent.
TEST(JsonOutputTest, AddrAnswersAreOneValidObjectWhateverTheBytes) {
  const std::string none;
  const std::string setup = "set\"up";
  struct Row {
    int kind;
    std::uint32_t number;
    const std::string& value;
    std::int32_t result;
    std::string address;
    std::string detail;
    const char* want;
  } rows[] = {
      {1, 0, none, 0, "http://h/a", "", R"({"library_code":0,"kind":1,"address":"http://h/a"})"},
      {2, 4294967295u, none, 0, "x", "",
       R"({"library_code":0,"kind":2,"number":4294967295,"address":"x"})"},
      {8, 0, setup, 0, "", "", R"({"library_code":0,"kind":8,"text":"set\"up","address":""})"},
      // Quotes, backslashes and control bytes are escaped; UTF-8 is kept as it is.
      {7, 0, none, 0, "a\"b\\c\td\x01\xc3\xa9", "",
       R"({"library_code":0,"kind":7,"address":"a\"b\\c\td\u0001)"
       "\xc3\xa9"
       R"("})"},
      // Bytes that are not UTF-8 (a lone continuation byte, a truncated sequence).
      {7, 0, none, 0, std::string("a\x80z\xc3", 4), "",
       R"({"library_code":0,"kind":7,"address":"a)"
       "\xef\xbf\xbd"
       "z"
       "\xef\xbf\xbd"
       R"("})"},
      {7, 0, none, 0, std::string("a\0b", 3), "",
       R"({"library_code":0,"kind":7,"address":"a\u0000b"})"},
      // A failure names the result and its meaning, and no address; the library's
      // reason follows when it gave one.
      {3, 9, none, 3, "ignored", "",
       R"({"library_code":3,"error":"the connection attempt failed","kind":3,"number":9})"},
      {1, 0, none, 3, "ignored", "connect to 127.0.0.1:80 failed: \"refused\"",
       R"({"library_code":3,"error":"the connection attempt failed",)"
       R"("detail":"connect to 127.0.0.1:80 failed: \"refused\"","kind":1})"},
      // A success never carries a detail, whatever is passed.
      {1, 0, none, 0, "http://h/a", "stale",
       R"({"library_code":0,"kind":1,"address":"http://h/a"})"},
  };
  for (const Row& r : rows) {
    const AddrQuery query{r.kind, r.number, r.value};
    EXPECT_EQ(AddrJson(query, r.result, reinterpret_cast<const std::uint8_t*>(r.address.data()),
                       static_cast<std::uint32_t>(r.address.size()), r.detail),
              r.want)
        << "kind " << r.kind << " address of " << r.address.size() << " bytes";
  }
}

TEST(JsonOutputTest, RepliesAndFailures) {
  EXPECT_EQ(ReplyJson(5, 0, 7, std::string("\x00\xff\x10", 3)),
            R"({"command":5,"status":0,"body_type":7,"length":3,"body":"00ff10"})");
  EXPECT_EQ(ReplyJson(4294967295u, 100, 0, ""),
            R"({"command":4294967295,"status":100,"body_type":0,"length":0,"body":""})");
  EXPECT_EQ(FailureJson(1000, ""),
            R"({"library_code":1000,"error":"invalid argument or kind; nothing was sent"})");
  // The detail is text from outside the tool: it is escaped like any other.
  EXPECT_EQ(FailureJson(14, std::string("closed \x80\x01", 9)),
            R"({"library_code":14,"error":"the connection closed while waiting for the reply",)"
            R"("detail":"closed )"
            "\xef\xbf\xbd"
            R"(\u0001"})");
}

}  // namespace
}  // namespace tarvo::tools
