/*
 * Tests that a Painter renders the same Style differently for each colour profile and background,
 * and that toAnsi256 picks the nearest entry of the 256-colour palette.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

namespace orvane::tui {
namespace {

// Each AdaptiveColor holds a light and a dark choice. The TrueColor rows show that Dark paints the
// second one (96;165;250 is #60a5fa) and Light paints the first.
const Style kTitle{.bold = true, .fg = AdaptiveColor{hex("#1e3a8a"), hex("#60a5fa")}};
const Style kBadge{.fg = AdaptiveColor{hex("#991b1b"), hex("#fecaca")},
                   .bg = AdaptiveColor{hex("#fee2e2"), hex("#7f1d1d")},
                   .padLeft = 1,
                   .padRight = 1};

TEST(Style, PaintsForTheTerminalAtHand) {
  struct Case {
    ColorProfile profile;
    Background background;
    Style style;
    std::string want;
  };
  // Plain drops both bold and colour but keeps the padding. NoColor keeps bold only, so kBadge,
  // which has no attributes, comes out as bare padded text with no escape sequence at all.
  const Case cases[] = {
      {ColorProfile::Plain, Background::Dark, kTitle, "x"},
      {ColorProfile::Plain, Background::Dark, kBadge, " x "},
      {ColorProfile::NoColor, Background::Dark, kTitle, "\x1b[1mx\x1b[0m"},
      {ColorProfile::NoColor, Background::Dark, kBadge, " x "},
      {ColorProfile::TrueColor, Background::Dark, kTitle, "\x1b[1;38;2;96;165;250mx\x1b[0m"},
      {ColorProfile::TrueColor, Background::Light, kTitle, "\x1b[1;38;2;30;58;138mx\x1b[0m"},
      {ColorProfile::TrueColor, Background::Dark, kBadge,
       "\x1b[38;2;254;202;202;48;2;127;29;29m x \x1b[0m"},
      {ColorProfile::Ansi256, Background::Dark, kTitle, "\x1b[1;38;5;75mx\x1b[0m"},
      {ColorProfile::Ansi256, Background::Light, kTitle, "\x1b[1;38;5;24mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    Painter p(c.profile, c.background);
    EXPECT_EQ(p.paint(c.style, "x"), c.want);
  }
  // An empty Style writes no escape and no trailing reset, even under TrueColor.
  EXPECT_EQ(Painter(ColorProfile::TrueColor, Background::Dark).paint(Style{}, "x"), "x");
}

TEST(Style, NearestPaletteColour) {
  // Pure black and pure white land on the two ends of the colour cube (16 and 231), not on the
  // grey ramp.
  EXPECT_EQ(toAnsi256(hex("#000000")), 16);
  EXPECT_EQ(toAnsi256(hex("#ffffff")), 231);
  EXPECT_EQ(toAnsi256(hex("#ff0000")), 196);
  EXPECT_EQ(toAnsi256(hex("#6b7280")), 243);  // a grey goes to the grey ramp
  EXPECT_EQ(toAnsi256(hex("#374151")), 238);
}

}  // namespace
}  // namespace orvane::tui
