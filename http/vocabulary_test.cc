#include "http/vocabulary.h"

#include <gtest/gtest.h>

#include <climits>

namespace kelo {
namespace http {
namespace {

TEST(VocabularyTest, ReasonPhraseSelectsByCode) {
  struct Row {
    std::int32_t code;
    const char* phrase;
  };
  const Row rows[] = {
      {100, "Continue"},     {200, "OK"},          {307, "Temporary Redirect"},
      {401, "Unauthorized"}, {404, "Not Found"},   {505, "HTTP Version not supported"},
      {306, ""},             {0, ""},              {-1, ""},
      {99, ""},              {418, ""},            {506, ""},
      {600, ""},             {INT_MIN, ""},        {INT_MAX, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(reason_phrase(r.code), r.phrase);
  }
}

TEST(VocabularyTest, UnknownCodesShareOneEmptyTextAndNeverTheMarker) {
  // Callers may keep the reference: it must be one long-lived constant, not a temporary,
  // and never the "???" marker that sits next to the phrases.
  const std::string& none = reason_phrase(306);
  for (const std::int32_t code : {0, -1, 99, 418, 600}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(&reason_phrase(code), &none);
    EXPECT_NE(&reason_phrase(code), &phrase::unknown);
  }
  EXPECT_EQ(&reason_phrase(404), &phrase::not_found);
}

TEST(VocabularyTest, KeepAliveTokenAndFieldNameAreTheSameText) {
  EXPECT_EQ(token::keep_alive, field::keep_alive);
}

}  // namespace
}  // namespace http
}  // namespace kelo
