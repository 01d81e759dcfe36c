#include "tui/screen.h"

#include <gtest/gtest.h>

namespace orvane::tui {
namespace {

TEST(FrameWriter, SendsOnlyWhatChanged) {
  FrameWriter w;
  EXPECT_EQ(w.render("one\ntwo\nthree", 10, 5),
            "\x1b[2J\x1b[1;1Hone\x1b[0m\x1b[K\x1b[2;1Htwo\x1b[0m\x1b[K\x1b[3;1Hthree\x1b[0m\x1b[K");
  EXPECT_EQ(w.render("one\ntwo\nthree", 10, 5), "");
  EXPECT_EQ(w.render("one\n2\nthree", 10, 5), "\x1b[2;1H2\x1b[0m\x1b[K");
  // Fewer lines: the rest of the screen is cleared.
  EXPECT_EQ(w.render("one", 10, 5), "\x1b[2;1H\x1b[0m\x1b[J");
  w.invalidate();
  EXPECT_EQ(w.render("one", 10, 5), "\x1b[2J\x1b[1;1Hone\x1b[0m\x1b[K");
}

TEST(FrameWriter, CutsToTheScreen) {
  FrameWriter w;
  // A full-width line is not followed by a clear, which would erase its
  // last cell; wider lines are cut (styles reset); extra lines are dropped.
  EXPECT_EQ(w.render("abcd\n\x1b[1mabcdefgh\x1b[0m\nc\nd", 4, 2),
            "\x1b[2J\x1b[1;1Habcd\x1b[2;1H\x1b[1mabcd\x1b[0m");
  EXPECT_EQ(w.render("x", 0, 0), "\x1b[1;1H\x1b[0m\x1b[J");
}

}  // namespace
}  // namespace orvane::tui
