#include "tools/rpc/terminal_text.h"

#include <gtest/gtest.h>

namespace tarvo::tools {
namespace {

TEST(TerminalTextTest, FindsControlBytesAndLetsTextThrough) {
  struct Row {
    std::string text;
    bool control;
  } rows[] = {
      {"", false},
      {"http://downloads.example/a b~c", false},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false},  // é € and an emoji
      {"\xc2\xa0", false},                                   // U+00A0, the first past C1
      {"\xff\xfe", false},  // not UTF-8, but no terminal reads them as controls
      {"a\x1b[2Jb", true},  // ESC: clears the screen
      {"line\nfake line", true},
      {"a\rb", true},
      {std::string("cut\0short", 9), true},
      {"\x7f", true},
      {"\xc2\x9b"
       "2J",
       true},  // U+009B, CSI as UTF-8
      {"\x9b"
       "2J",
       true},                  // CSI as a lone byte
      {"\xe0\x80\x9b", true},  // an overlong form hides no CSI from 8-bit terminals
      {"\xc2", false},         // a cut sequence: not a control
  };
  for (const Row& r : rows) {
    EXPECT_EQ(HasControlBytes(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size()),
              r.control)
        << EscapeBytes(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size());
  }
}

TEST(TerminalTextTest, EscapesEverythingOutsidePrintableAscii) {
  const std::string text("a\\b\x1b\n\0\xc3\xa9~", 9);
  EXPECT_EQ(EscapeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            "a\\x5cb\\x1b\\x0a\\x00\\xc3\\xa9~");
}

}  // namespace
}  // namespace tarvo::tools
