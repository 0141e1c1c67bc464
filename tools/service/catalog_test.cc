#include "tools/service/catalog.h"

#include <gtest/gtest.h>

namespace tarvo::tools {
namespace {

CatalogQuery Number(std::uint32_t kind, std::uint32_t number) {
  CatalogQuery q;
  q.kind = kind;
  q.has_number = true;
  q.number = number;
  return q;
}

// The text goes in as given, with no NUL added, so a caller that wants the terminated form must
// build a std::string with an explicit length; a plain literal would stop at the NUL.
CatalogQuery Text(std::uint32_t kind, const std::string& text) {
  CatalogQuery q;
  q.kind = kind;
  q.has_text = true;
  q.text = text;
  return q;
}

CatalogQuery Kind(std::uint32_t kind) {
  CatalogQuery q;
  q.kind = kind;
  return q;
}

// Covers both lookup steps. Number 6 of kind 2 misses (2, true, 6, "") and falls back to (2,
// false, 0, "") for "two-any"; number 1 of kind 3 has no kind-wide entry to fall back to and gives
// null.
TEST(CatalogTest, FindsTheMostSpecificEntry) {
  Catalog c;
  std::string error;
  // The entries with number 0 and with an empty text show that a selector counts by being present,
  // not by being nonzero or nonempty.
  ASSERT_TRUE(Catalog::Parse(R"({"entries": [
      {"kind": 1, "address": "one"},
      {"kind": 2, "number": 5, "address": "two-5", "result": 7},
      {"kind": 2, "address": "two-any"},
      {"kind": 3, "number": 0, "address": "three-0"},
      {"kind": 8, "text": "x", "address": "eight-x"},
      {"kind": 8, "text": "", "address": "eight-empty"}]})",
                             &c, &error))
      << error;
  EXPECT_EQ(c.size(), 6u);

  struct Row {
    const char* note;
    CatalogQuery query;
    const char* address;  // null: no entry
    std::uint32_t result;
  } rows[] = {
      {"kind-wide entry", Kind(1), "one", 0},
      {"number entry with its result", Number(2, 5), "two-5", 7},
      {"other number falls back to the kind", Number(2, 6), "two-any", 0},
      {"number 0 is a number", Number(3, 0), "three-0", 0},
      {"no fallback for kind 3", Number(3, 1), nullptr, 0},
      // The library sends the text with its terminating NUL.
      {"text with NUL", Text(8, std::string("x\0", 2)), "eight-x", 0},
      {"text without NUL", Text(8, "x"), "eight-x", 0},
      {"empty text", Text(8, std::string("\0", 1)), "eight-empty", 0},
      {"only one NUL is dropped", Text(8, std::string("x\0\0", 3)), nullptr, 0},
      {"text of another case", Text(8, std::string("X\0", 2)), nullptr, 0},
      {"kind not in the catalog", Kind(7), nullptr, 0},
      {"a number does not select a text kind's entry", Number(8, 0), nullptr,
       0},
      {"kind outside 1..10", Kind(11), nullptr, 0},
  };
  for (const Row& r : rows) {
    const CatalogAnswer* a = c.Find(r.query);
    if (r.address == nullptr) {
      EXPECT_EQ(a, nullptr) << r.note;
      // A row that expects no entry ends here, as there is no answer to compare.
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test on a null pointer, before the lines below
    // dereference it.
    ASSERT_NE(a, nullptr) << r.note;
    EXPECT_EQ(a->address, r.address) << r.note;
    EXPECT_EQ(a->result, r.result) << r.note;
  }
}

TEST(CatalogTest, RejectsCatalogsWithAClearReason) {
  struct Row {
    const char* json;
    const char* reason;  // part of the message
  } rows[] = {
      {"", "not valid JSON"},
      {"{\"entries\": [", "not valid JSON"},
      // A number past the range of a double is a different error of the JSON reader.
      {"{\"entries\": [{\"kind\": 1e999, \"address\": \"a\"}]}", "not valid JSON"},
      {"[]", "\"entries\" array"},
      {"{\"entries\": {}}", "\"entries\" array"},
      {"{\"entries\": [], \"extra\": 1}", "unknown top-level key \"extra\""},
      {"{\"entries\": [1]}", "entry 1: not an object"},
      {"{\"entries\": [{\"address\": \"a\"}]}", "entry 1: \"kind\" must be"},
      {"{\"entries\": [{\"kind\": 0, \"address\": \"a\"}]}",
       "\"kind\" must be a number from 1 to 10"},
      {"{\"entries\": [{\"kind\": 11, \"address\": \"a\"}]}", "from 1 to 10"},
      {"{\"entries\": [{\"kind\": 2.5, \"address\": \"a\"}]}",
       "\"kind\" must be"},
      {"{\"entries\": [{\"kind\": \"1\", \"address\": \"a\"}]}",
       "\"kind\" must be"},
      {"{\"entries\": [{\"kind\": 1}]}", "\"address\" must be a string"},
      {"{\"entries\": [{\"kind\": 1, \"address\": 5}]}",
       "\"address\" must be a string"},
      {"{\"entries\": [{\"kind\": 1, \"number\": 1, \"address\": \"a\"}]}",
       "only for kinds 2 to 6"},
      {"{\"entries\": [{\"kind\": 2, \"text\": \"t\", \"address\": \"a\"}]}",
       "only for kinds 8 to 10"},
      {"{\"entries\": [{\"kind\": 2, \"number\": -1, \"address\": \"a\"}]}",
       "\"number\" must be"},
      {"{\"entries\": [{\"kind\": 2, \"number\": 4294967296, \"address\": "
       "\"a\"}]}",
       "\"number\" must be"},
      {"{\"entries\": [{\"kind\": 8, \"text\": \"a\\u0000b\", \"address\": "
       "\"a\"}]}",
       "NUL"},
      {"{\"entries\": [{\"kind\": 1, \"address\": \"a\", \"result\": -2}]}",
       "\"result\" must be"},
      {"{\"entries\": [{\"kind\": 1, \"adress\": \"a\"}]}",
       "unknown key \"adress\""},
      {"{\"entries\": [{\"kind\": 1, \"address\": \"a\"}, {\"kind\": 1, "
       "\"address\": \"b\"}]}",
       "entry 2: a second entry for the same kind"},
      {"{\"entries\": [{\"kind\": 9, \"text\": \"t\", \"address\": \"a\"},"
       " {\"kind\": 9, \"text\": \"t\", \"address\": \"b\"}]}",
       "same kind and text"},
  };
  for (const Row& r : rows) {
    Catalog c;
    std::string error;
    EXPECT_FALSE(Catalog::Parse(r.json, &c, &error)) << r.json;
    EXPECT_NE(error.find(r.reason), std::string::npos)
        << r.json << "\n  gave: " << error;
    EXPECT_EQ(c.size(), 0u) << r.json;
  }
}

// 4294967295 is the largest 32-bit value and must pass for both number and result; the rejection
// table holds the number one above it.
TEST(CatalogTest, LargestNumbersAreAccepted) {
  Catalog c;
  std::string error;
  ASSERT_TRUE(Catalog::Parse(R"({"entries": [{"kind": 6, "number": 4294967295,
      "address": "max", "result": 4294967295}]})",
                             &c, &error))
      << error;
  const CatalogAnswer* a = c.Find(Number(6, 4294967295u));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->result, 4294967295u);
}

TEST(CatalogTest, TheSampleCatalogHasAnAddressForEveryKind) {
  Catalog c;
  std::string error;
  // TARVO_SAMPLE_CATALOG must be defined by the build as the path of the sample file.
  ASSERT_TRUE(Catalog::Load(TARVO_SAMPLE_CATALOG, &c, &error)) << error;
  // One query for each kind from 1 to 10. Either an exact or a kind-wide entry satisfies it, since
  // only a nonempty address is required.
  const CatalogQuery queries[] = {
      Kind(1),           Number(2, 5),     Number(3, 1), Number(4, 2),
      Number(5, 3),      Number(6, 4),     Kind(7),      Text(8, "setup"),
      Text(9, "readme"), Text(10, "tools")};
  for (const CatalogQuery& q : queries) {
    const CatalogAnswer* a = c.Find(q);
    ASSERT_NE(a, nullptr) << "kind " << q.kind;
    EXPECT_FALSE(a->address.empty()) << "kind " << q.kind;
  }
}

TEST(CatalogTest, LoadNamesTheFileThatCannotBeRead) {
  Catalog c;
  std::string error;
  // The open itself fails, so the message comes from Load() and not from the parser.
  EXPECT_FALSE(Catalog::Load("/nonexistent/catalog.json", &c, &error));
  EXPECT_NE(error.find("/nonexistent/catalog.json"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace tarvo::tools
