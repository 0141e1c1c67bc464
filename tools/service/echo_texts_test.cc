/*
 * Checks the echo texts through their public calls, with fixed keys and with times passed in, so
 * that lifetimes run out without any sleeping. The tests cover ageing, sharing a key between
 * instances, altered and malformed texts, and the born-stale count. The last one writes real key
 * files to a temporary directory, because the permission check reads their mode from the file
 * system.
 */
#include "tools/service/echo_texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tarvo::tools {
namespace {

using std::chrono::seconds;

// Equal fills give equal keys, which is how the tests make instances agree or differ.
EchoKey KeyOf(std::uint8_t fill) {
  EchoKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(EchoTextsTest, TextsAgeOutAfterTheirLifetime) {
  EchoTexts texts(seconds(10), 0, KeyOf(1));
  const EchoTexts::Clock::time_point t0 = EchoTexts::Clock::now();
  const std::string text = texts.Issue(t0);
  EXPECT_EQ(text.size(), 16u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Time and key are the same here, so only the serial number sets the two apart.
  EXPECT_NE(texts.Issue(t0), text) << "texts of the same second differ";
  struct Row {
    const char* note;
    int check_at_s;
    EchoCheck expected;
  } rows[] = {
      {"fresh", 0, EchoCheck::kGood},
      {"at the end of its lifetime", 10, EchoCheck::kGood},
      {"past its lifetime", 11, EchoCheck::kStale},
      {"long past", 100000, EchoCheck::kStale},
      {"issued by a clock a little ahead", -50, EchoCheck::kGood},
      {"issued far in the future", -120, EchoCheck::kStale},
  };
  // Check() changes nothing, so one text serves all rows. A negative offset puts the check before
  // the issue: 50 seconds is within kClockSkew, 120 is not.
  for (const Row& r : rows)
    EXPECT_EQ(texts.Check(text, t0 + seconds(r.check_at_s)), r.expected) << r.note;
}

TEST(EchoTextsTest, AnyInstanceWithTheKeyVerifiesAndNoOtherDoes) {
  const EchoTexts::Clock::time_point t0 = EchoTexts::Clock::now();
  EchoTexts issuer(seconds(600), 0, KeyOf(7));
  EchoTexts same_key(seconds(600), 0, KeyOf(7));
  EchoTexts other_key(seconds(600), 0, KeyOf(8));
  EchoTexts random_key(seconds(600), 0);
  const std::string text = issuer.Issue(t0);
  EXPECT_EQ(same_key.Check(text, t0 + seconds(1)), EchoCheck::kGood);
  EXPECT_EQ(other_key.Check(text, t0), EchoCheck::kUnknown);
  EXPECT_EQ(random_key.Check(text, t0), EchoCheck::kUnknown);

  // Every single changed character is caught, in the time and in the MAC.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string forged = text;
    // The replacement always differs from the original and stays in the alphabet, so decoding
    // succeeds and the MAC has to catch it. Characters 0 to 7 hold the time and serial number, 8
    // to 15 the MAC.
    forged[i] = forged[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(issuer.Check(forged, t0), EchoCheck::kUnknown) << "character " << i;
  }
  struct Row {
    const char* note;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"one character short", text.substr(1)},
      {"one character more", text + "A"},
      {"a character outside the alphabet", text.substr(0, 15) + "="},
      {"the old form: 16 hexadecimal digits", "0123456789abcdef"},
  };
  // The first four rows fail on length or alphabet. The hexadecimal one decodes, and is refused by
  // its MAC.
  for (const Row& r : rows) EXPECT_EQ(issuer.Check(r.text, t0), EchoCheck::kUnknown) << r.note;
}

TEST(EchoTextsTest, BornStaleTextsAreStaleFromTheStart) {
  EchoTexts texts(seconds(600), 2, KeyOf(3));
  const EchoTexts::Clock::time_point t0 = EchoTexts::Clock::now();
  const std::string a = texts.Issue(t0);
  const std::string b = texts.Issue(t0);
  const std::string c = texts.Issue(t0);
  // The first two texts carry t0 - 601 seconds, so at t0 they are already one second past the
  // lifetime; the third finds the count used up.
  EXPECT_EQ(texts.Check(a, t0), EchoCheck::kStale);
  EXPECT_EQ(texts.Check(b, t0), EchoCheck::kStale);
  EXPECT_EQ(texts.Check(c, t0), EchoCheck::kGood);
}

TEST(EchoTextsTest, KeyFilesAreSixtyFourHexDigitsAndPrivate) {
  char dir_template[] = "/tmp/echo-key-test-XXXXXX";
  // mkdtemp() writes the final name over the X's, so the template is a writable array and is
  // copied only afterwards.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string digits(64, 'a');
  struct Row {
    const char* note;
    std::string text;
    mode_t mode;
    bool ok;
    const char* message;
  } rows[] = {
      {"digits and a line end", digits + "\n", 0600, true, ""},
      {"upper case", std::string(64, 'F'), 0400, true, ""},
      {"readable by group", digits, 0640, false, "chmod 600"},
      {"readable by others", digits, 0604, false, "chmod 600"},
      {"too short", digits.substr(1), 0600, false, "found 63 characters"},
      {"not hexadecimal", digits.substr(1) + "g", 0600, false, "character 64"},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string path = dir + "/key" + std::to_string(n++);
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes and the key is read.
    std::ofstream(path) << r.text;
    // An explicit chmod makes the mode exact whatever the umask.
    ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
    // Starting from zeros shows that a successful read filled the key: "aa" must give 0xAA.
    EchoKey key = KeyOf(0);
    std::string error;
    EXPECT_EQ(ReadEchoKeyFile(path, &key, &error), r.ok) << r.note;
    if (r.ok) {
      EXPECT_EQ(key.bytes[0], r.text[0] == 'a' ? 0xAA : 0xFF) << r.note;
    } else {
      EXPECT_NE(error.find(r.message), std::string::npos) << r.note << ": " << error;
      EXPECT_EQ(error.find(digits.substr(0, 8)), std::string::npos) << "the key is never shown";
    }
    // rmdir() below removes only an empty directory.
    unlink(path.c_str());
  }
  std::string error;
  EchoKey key;
  EXPECT_FALSE(ReadEchoKeyFile(dir + "/missing", &key, &error));
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarvo::tools
