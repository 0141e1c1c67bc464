#include "tools/service/echo_texts.h"

#include <gtest/gtest.h>

namespace tarvo::tools {
namespace {

using std::chrono::seconds;

TEST(EchoTextsTest, TextsAgeAndAreForgottenAfterTheirLifetime) {
  EchoTexts texts(seconds(10), 0);
  const EchoTexts::Clock::time_point t0 = EchoTexts::Clock::now();
  const std::string first = texts.Issue(t0);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Row {
    const char* note;
    int issue_at_s;  // -1: issue nothing before the check
    int check_at_s;
    EchoCheck first;
  } rows[] = {
      {"fresh", -1, 0, EchoCheck::kGood},
      {"at the end of its lifetime", -1, 10, EchoCheck::kGood},
      {"past its lifetime", -1, 11, EchoCheck::kStale},
      {"a later text issued within the lifetime keeps it", 9, 10, EchoCheck::kGood},
      // Issuing prunes what has expired: the old text is not kept forever.
      {"a later text issued past the lifetime drops it", 11, 11, EchoCheck::kUnknown},
      {"and it stays unknown", -1, 30, EchoCheck::kUnknown},
  };
  for (const Row& r : rows) {
    std::string later;
    if (r.issue_at_s >= 0) later = texts.Issue(t0 + seconds(r.issue_at_s));
    EXPECT_EQ(texts.Check(first, t0 + seconds(r.check_at_s)), r.first) << r.note;
    if (!later.empty()) {
      EXPECT_NE(later, first);
      EXPECT_EQ(texts.Check(later, t0 + seconds(r.check_at_s)), EchoCheck::kGood) << r.note;
    }
  }
  EXPECT_EQ(texts.Check("0123456789abcdef", t0), EchoCheck::kUnknown);
  EXPECT_EQ(texts.Check("", t0), EchoCheck::kUnknown);
}

TEST(EchoTextsTest, BornStaleTextsAreStaleFromTheStart) {
  EchoTexts texts(seconds(600), 2);
  const EchoTexts::Clock::time_point t0 = EchoTexts::Clock::now();
  const std::string a = texts.Issue(t0);
  const std::string b = texts.Issue(t0);
  const std::string c = texts.Issue(t0);
  EXPECT_EQ(texts.Check(a, t0), EchoCheck::kStale);
  EXPECT_EQ(texts.Check(b, t0), EchoCheck::kStale);
  EXPECT_EQ(texts.Check(c, t0), EchoCheck::kGood);
}

}  // namespace
}  // namespace tarvo::tools
