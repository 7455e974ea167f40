// Text from outside written for a terminal: what a terminal would act on is written out, the rest
// (UTF-8 included) passes as it is.
#include "cli/printable.h"

#include <gtest/gtest.h>

namespace hlctl {
namespace {

TEST(Printable, WritesOutWhatATerminalWouldActOn) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Smith, O'Brien 12.50", "Smith, O'Brien 12.50"},
      {"Müller \xe2\x82\xac", "Müller \xe2\x82\xac"},                 // UTF-8 letters pass
      {"C:\\Data\\Times.ff2", "C:\\Data\\Times.ff2"},                // backslashes as they stand
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},                               // a value stays on its line
      {"\x1b]0;owned\x07x", "\\x1b]0;owned\\x07x"},                 // escape sequence, bell
      {std::string("nul\0end", 7) + "\x7f", "nul\\x00end\\x7f"},
      {"\xc2\x9b" "2J", "\\x9b2J"},                                  // U+009B, the one-character escape
      {"\xc2\xa0", "\xc2\xa0"},                                      // U+00A0 is printable
      {"cut\xc2", "cut\xc2"},                                        // a lone lead byte at the end
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.want) << c.want;
}

TEST(Printable, KeepsTheLineBreaksOfATextOfLines) {
  EXPECT_EQ(PrintableLines("one\ntwo\r\nthree\n"), "one\ntwo\nthree\n");
  EXPECT_EQ(PrintableLines("a\tb\rc\x1b[2J\n\x07"), "a\\tb\\rc\\x1b[2J\n\\x07");
  EXPECT_EQ(PrintableLines(""), "");
}

}  // namespace
}  // namespace hlctl
