/*
 * Table-driven tests for URL parsing, slash normalization and percent-decoding. A row holds an
 * input and the result it must give; parsed records are flattened to one string by Describe, so a
 * single comparison covers the stored fields, while port() and request_target() are checked apart
 * because they are computed from the record. Failing inputs sit beside accepted ones, and output
 * variables start with stale content so that a function which leaves them untouched is caught.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelo {
namespace http {
namespace {

// Every non-empty member of `u`, in declaration order, so that a row names the whole
// record and a failure shows which member differs.
std::string Describe(const url& u) {
  std::string d;
  // Empty members are skipped, so an absent part and an empty one look the same in the text. The
  // separating space is added only once something has been written.
  const auto add = [&d](const char* name, const std::string& value) {
    if (!value.empty()) d += std::string(d.empty() ? "" : " ") + name + ":[" + value + "]";
  };
  add("scheme", u.scheme);
  add("user_info", u.user_info);
  // The rows show that user and password are filled only when user_info has a colon, and that the
  // first colon splits: "u:p:w" gives user "u" and password "p:w", while "User" leaves both empty.
  add("user", u.user);
  add("password", u.password);
  add("host", u.host);
  add("port_text", u.port_text);
  add("path", u.path);
  add("query", u.query);
  if (!u.query_params.empty()) {
    d += " params:{";
    for (const auto& p : u.query_params) d += "[" + p.first + "]=[" + p.second + "]";
    d += "}";
  }
  add("fragment", u.fragment);
  // The host is stored without its brackets, so this flag is the only trace that "[::1]" was
  // written with them.
  if (u.bracketed_host) d += " bracketed";
  return d;
}

TEST(UrlTest, ParsesUrls) {
  struct Row {
    // A std::string rather than a char pointer, because one row embeds a NUL and passes its
    // length, 15. The parse stops at that NUL, so the blank behind it, which would otherwise fail
    // the row, is not looked at.
    std::string text;
    const char* record;  // nullptr: the parse fails
    // An explicit port wins; otherwise the scheme supplies one, such as 80 for http or 990 for
    // ftps. 0 means none is known, as for gopher or a text without a scheme.
    std::uint16_t port;
    const char* target;
  };
  // The query keeps its escapes while parameter values are decoded and names are not: "%41=a+b"
  // stays named "%41", and its plus sign stays a plus. A repeated name keeps the last value, so
  // "a=%41&a=2" gives 2.
  const Row rows[] = {
      {"  HTTP://User@Srv:81//a\\b/c?x=1&y=a%20b&z#frag  ",
       "scheme:[http] user_info:[User] host:[Srv] port_text:[81] path:[/a/b/c] "
       "query:[x=1&y=a%20b&z] params:{[x]=[1][y]=[a b][z]=[]} fragment:[frag]",
       81, "/a/b/c?x=1&y=a%20b&z#frag"},
      {"http://u:p:w@h/", "scheme:[http] user_info:[u:p:w] user:[u] password:[p:w] host:[h] path:[/]",
       80, "/"},
      {"u:p@h", "user_info:[u:p] user:[u] password:[p] host:[h] path:[/]", 0, "/"},
      {"http://u@[fe80::1]:81/", "scheme:[http] user_info:[u] host:[fe80::1] port_text:[81] "
       "path:[/] bracketed", 81, "/"},
      {"http://h/a@b", "scheme:[http] host:[h] path:[/a@b]", 80, "/a@b"},
      {"srv", "host:[srv] path:[/]", 0, "/"},
      {"srv:81/p", "host:[srv] port_text:[81] path:[/p]", 81, "/p"},
      {"srv:80", "host:[srv] port_text:[80] path:[/]", 80, "/"},
      {"/p/q", "path:[/p/q]", 0, "/p/q"},
      {"", "path:[/]", 0, "/"},
      {"https://[::1]:444/x", "scheme:[https] host:[::1] port_text:[444] path:[/x] bracketed",
       444, "/x"},
      {"[::1]", "host:[::1] path:[/] bracketed", 0, "/"},
      {"http://a b/", "scheme:[http] host:[a b] path:[/]", 80, "/"},
      {"http:///path", "scheme:[http] host:[path] path:[/]", 80, "/"},
      {"http:\\\\h\\p", "scheme:[http] host:[h] path:[/p]", 80, "/p"},
      {"http://h/a/../b%41#x//y", "scheme:[http] host:[h] path:[/a/../b%41] fragment:[x/y]", 80,
       "/a/../b%41#x/y"},
      {"http://h#f", "scheme:[http] host:[h] path:[/] fragment:[f]", 80, "/#f"},
      // An "@" inside the brackets is part of the host, not the end of a user name.
      {"http://[a@b]/", "scheme:[http] host:[a@b] path:[/] bracketed", 80, "/"},
      {"http://h/?a=%41&a=2&b&=c&d==e",
       "scheme:[http] host:[h] path:[/] query:[a=%41&a=2&b&=c&d==e] "
       "params:{[]=[c][a]=[2][b]=[][d]=[]}",
       80, "/?a=%41&a=2&b&=c&d==e"},
      {"http://h/p?", "scheme:[http] host:[h] path:[/p] params:{[]=[]}", 80, "/p"},
      {"http://h/?a&&b", "scheme:[http] host:[h] path:[/] query:[a&&b] params:{[]=[][a]=[][b]=[]}",
       80, "/?a&&b"},
      {"http://h/p?u=a//b", "scheme:[http] host:[h] path:[/p] query:[u=a/b] params:{[u]=[a/b]}",
       80, "/p?u=a/b"},
      {"http://h/?%41=a+b", "scheme:[http] host:[h] path:[/] query:[%41=a+b] params:{[%41]=[a+b]}",
       80, "/?%41=a+b"},
      {std::string("http://h/a\0/b c", 15), "scheme:[http] host:[h] path:[/a]", 80, "/a"},
      {"ftp://h", "scheme:[ftp] host:[h] path:[/]", 21, "/"},
      {"ftpes://h", "scheme:[ftpes] host:[h] path:[/]", 21, "/"},
      {"ftps://h", "scheme:[ftps] host:[h] path:[/]", 990, "/"},
      {"tftp://h", "scheme:[tftp] host:[h] path:[/]", 69, "/"},
      {"gopher://h", "scheme:[gopher] host:[h] path:[/]", 0, "/"},
      {"http://h:65535/", "scheme:[http] host:[h] port_text:[65535] path:[/]", 65535, "/"},
      {"http://h:00080/", "scheme:[http] host:[h] port_text:[00080] path:[/]", 80, "/"},
      // Past 65535 no port is known; modulo 65536 would make 65616 port 80.
      {"http://h:65616/", "scheme:[http] host:[h] port_text:[65616] path:[/]", 0, "/"},
      {"http://h:99999999999999999999/",
       "scheme:[http] host:[h] port_text:[99999999999999999999] path:[/]", 0, "/"},
      // One slash after the colon makes no scheme: "http" is the host, its port empty.
      {"http:/h/p", nullptr, 0, ""},
      {"http://[::1/x", nullptr, 0, ""},
      {"http://[::1]x/", nullptr, 0, ""},
      {"http://h:/p", nullptr, 0, ""},
      {"http://[::1]:/", nullptr, 0, ""},
      {"http://h:8a/p", nullptr, 0, ""},
      {"http://h: 80/", nullptr, 0, ""},
      {"http://h/a b", nullptr, 0, ""},
      {"http://h/p%2", nullptr, 0, ""},
      {"http://h/p%zz", nullptr, 0, ""},
      {"http://h/?a=b c", nullptr, 0, ""},
      {"http://h/?a=%4&b=1", nullptr, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    boost::system::error_code error = boost::system::errc::make_error_code(
        boost::system::errc::io_error);  // must be overwritten either way
    const url u = parse_url(r.text, error);
    // The port and target columns of a failing row are placeholders; the loop moves on before they
    // are compared.
    if (r.record == nullptr) {
      // Boost error codes are equal only if both number and category match, so both are checked.
      EXPECT_EQ(error.value(), 22);
      EXPECT_EQ(error.category(), boost::system::generic_category());
      EXPECT_EQ(Describe(u), "") << "a failed parse returns a default record";
      continue;
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(Describe(u), r.record);
    EXPECT_EQ(u.port(), r.port);
    EXPECT_EQ(u.request_target(), r.target);
  }
}

// Calls port() on a record that never went through parse_url. The scheme alone gives 443; once
// port_text is set it takes precedence, and "8x" gives 0 rather than 8 or the scheme's 443.
TEST(UrlTest, PortOfAHandFilledRecord) {
  url u;
  u.scheme = "https";
  EXPECT_EQ(u.port(), 443);
  u.port_text = "8x";
  EXPECT_EQ(u.port(), 0) << "a port text that is not a number gives no port";
}

TEST(UrlTest, Normalizes) {
  struct Row {
    const char* text;
    const char* normalized;
  };
  const Row rows[] = {
      {"http://a//b", "http://a/b"},
      {"file:///x", "file://x"},
      {"http:///x////y//", "http://x/y/"},
      {" \t\n\v\f\rx\\\\y \r\n", "x/y"},
      {"a:b//c", "a:b/c"},
      {"h/x:/y//z", "h/x:/y/z"},
      {"http://h/?u=a//b#c///d", "http://h/?u=a/b#c/d"},
      {"http://h/./a/../b", "http://h/./a/../b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(normalize_url(r.text), r.normalized);
  }
}

TEST(UrlTest, Unescapes) {
  struct Row {
    std::string text;
    bool ok;
    // Also a std::string, since "%00" decodes to a single NUL that a C string could not hold.
    std::string out;
  };
  // Decoding is a single pass, so "%25+" yields "%+". An escape may produce any byte, as "%ff"
  // does, yet the raw bytes of a UTF-8 letter are refused.
  const Row rows[] = {
      {"%41%62", true, "Ab"},
      {"%2f%2F", true, "//"},
      {"%00", true, std::string(1, '\0')},
      {"%ff", true, "\xff"},
      {"a+b", true, "a+b"},
      {"", true, ""},
      {"azAZ09%25+;?:@=&,$/-_!.~*()", true, "azAZ09%+;?:@=&,$/-_!.~*()"},
      {"%4", false, ""},
      {"%", false, ""},
      {"ab%", false, ""},
      {"%zz", false, ""},
      {"%g0", false, ""},
      {"\xc3\xa9", false, ""},  // 'é' in UTF-8
      {"a b", false, ""},
      {"a\\b", false, ""},
      {"[", false, ""},
      {"'", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Stale text shows that the output is replaced. For "ab%" it must end up empty, not holding
    // the "ab" read before the error.
    std::string out = "left over";
    EXPECT_EQ(unescape(r.text, out), r.ok);
    EXPECT_EQ(out, r.out);
  }

  // Input and output may be the same string; the result must not depend on text already
  // overwritten.
  std::string same = "%41b";
  EXPECT_TRUE(unescape(same, same));
  EXPECT_EQ(same, "Ab");
}

}  // namespace
}  // namespace http
}  // namespace kelo
