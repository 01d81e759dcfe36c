#include "tui/text.h"

#include <gtest/gtest.h>

namespace orvane::tui {
namespace {

TEST(Text, DisplayWidthCountsCellsNotBytes) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"❯●…─", 4},                         // the board's glyphs take one cell each
      {"日本", 4},                         // wide characters take two
      {"e\xcc\x81", 1},                    // e + combining acute
      {"\x1b[1;38;2;1;2;3mab\x1b[0m", 2},  // colour sequences take none
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4},
      {"🙂", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  }
}

TEST(Text, CutToWidthKeepsWholeCharactersAndEndsStylesCleanly) {
  EXPECT_EQ(cutToWidth("abcdef", 4, "…"), "abc…");
  EXPECT_EQ(cutToWidth("abc", 4, "…"), "abc");
  // A wide character that does not fit whole is left out.
  EXPECT_EQ(cutToWidth("a日本", 4, "…"), "a日…");
  EXPECT_EQ(cutToWidth("日本語", 4, "…"), "日…");
  // Styles open at the cut stay for the tail, then are reset.
  EXPECT_EQ(cutToWidth("\x1b[1mabcdef\x1b[0m", 3, "…"), "\x1b[1mab…\x1b[0m");
  EXPECT_EQ(cutToWidth("abcdef", 3), "abc");
  EXPECT_EQ(cutToWidth("abcdef", 0, "…"), "");
}

TEST(Text, PrintableNeutralisesControlsAndBadBytes) {
  EXPECT_EQ(printable("plain ❯ text"), "plain ❯ text");
  EXPECT_EQ(printable("a\x1b[2Jb"), "a\xef\xbf\xbd[2Jb");
  EXPECT_EQ(printable("tab\there"), "tab here");
  EXPECT_EQ(printable("bad\xff\xfe!"), "bad\xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_EQ(printable("line\nbreak"),
            "line\xef\xbf\xbd"
            "break");
  EXPECT_EQ(printable("c1\xc2\x9b"), "c1\xef\xbf\xbd");
  EXPECT_EQ(printableLines("one\r\ntwo\nthree\x07"), "one\ntwo\nthree\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvane::tui
