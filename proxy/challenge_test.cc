#include "proxy/challenge.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {
namespace {

// "scheme" or "scheme=token", one per challenge, separated by "|".
std::string Summary(const std::vector<Challenge>& challenges) {
  std::string out;
  for (const Challenge& c : challenges) {
    if (!out.empty()) out += "|";
    out += c.scheme;
    if (!c.token.empty()) out += "=" + c.token;
  }
  return out;
}

TEST(ChallengeTest, ReadsTheChallengesOfFieldValues) {
  struct Row {
    const char* what;
    std::string values;  // one field value per line
    std::string want;
  };
  const Row rows[] = {
      {"nothing", "", ""},
      {"blanks and empty items only", " \t, ,\n\n", ""},
      {"a scheme alone", "NTLM", "NTLM"},
      {"letter case kept", "negotiate", "negotiate"},
      {"a handshake's token", "NTLM TlRMTVNTUAACAAAA", "NTLM=TlRMTVNTUAACAAAA"},
      {"token with padding and blanks around", " \tNegotiate  YWJj== \t", "Negotiate=YWJj=="},
      {"token68 characters", "X a-b.c_d~e+f/g", "X=a-b.c_d~e+f/g"},
      {"padding only is no token", "NTLM ==", "NTLM"},
      {"padding inside is no token", "NTLM ab=c", "NTLM"},
      {"two words are no token", "NTLM abc def", "NTLM"},
      {"a tab ends the scheme", "NTLM\tabc", "NTLM=abc"},
      {"Basic's parameters are no token", "Basic realm=\"proxy\"", "Basic"},
      {"parameter items belong to the challenge before",
       "Basic realm=\"p\", charset=\"UTF-8\", NTLM", "Basic|NTLM"},
      {"a parameter alone is none", "realm=x", ""},
      {"comma inside quotes", "Basic realm=\"a, b\", NTLM", "Basic|NTLM"},
      {"several in one value, in order", "Negotiate, NTLM, Basic realm=\"x\"",
       "Negotiate|NTLM|Basic"},
      {"one per line, in order", "Negotiate\nNTLM\nBasic realm=\"x\"", "Negotiate|NTLM|Basic"},
      {"same scheme twice is kept twice", "NTLM\nntlm abc", "NTLM|ntlm=abc"},
      {"open quote drops the rest of its value", "NTLM, Basic realm=\"x, Negotiate", "NTLM"},
      {"open quote does not hide the next value", "Basic realm=\"x\nNegotiate YWJj",
       "Negotiate=YWJj"},
      {"NUL and high bytes are scheme bytes", std::string("N\0\xe9 abc", 7),
       std::string("N\0\xe9=abc", 7)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Summary(ParseChallenges(r.values)), r.want);
  }
}

TEST(ChallengeTest, FindsASchemeWhateverItsCase) {
  const std::vector<Challenge> offered = ParseChallenges("ntlm abc\nNTLM def\nBasic");
  struct Row {
    const char* scheme;
    const char* token;  // nullptr: not offered
  };
  const Row rows[] = {
      {"NTLM", "abc"},  // the first of two
      {"basic", ""},   {"Negotiate", nullptr}, {"NTL", nullptr}, {"NTLMX", nullptr}, {"", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scheme);
    const Challenge* c = Offered(offered, r.scheme);
    if (r.token == nullptr) {
      EXPECT_EQ(c, nullptr);
    } else {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->token, r.token);
    }
  }
  EXPECT_EQ(Offered({}, "NTLM"), nullptr);
}

}  // namespace
}  // namespace tarvo
