/*
 * Checks renderMarkdown end to end through render(), which fails the test on an error result and
 * returns an empty string in that case. One case pins the exact plain output for every block kind,
 * and one pins the colours of inline code on each background. The others check that every line
 * fits the width and that hostile input gives no escape byte and the expected line count.
 */
#include "tui/markdown.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/text.h"

namespace orvane::tui {
namespace {

// A default painter; the expected outputs rendered with it carry no escape sequences.
const Painter kPlain;

std::string render(std::string_view md, int width, const Painter& p = kPlain) {
  auto r = renderMarkdown(md, width, p);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "";
}

// At width 32 the expected output gives every line a two-cell margin and pads inline code with a
// space on each side. It puts link URLs in parentheses, widens the code block's tab to four cells
// and draws a rule of 30 cells, the width less the margin.
TEST(Markdown, RendersBlocksWrappedToTheWidth) {
  EXPECT_EQ(render("# Add the API\n\n"
                   "Write the **endpoint** with *care* and `code`, see [docs](https://x.dev/a) "
                   "and www.example.com.\n\n"
                   "1. First\n2. Second\n   - nested a\n   - nested b\n3. Third\n\n"
                   "- [x] done\n- [ ] open\n\n"
                   "> Quoted text that wraps around.\n>\n> Second.\n\n"
                   "```\nfunc main() {\n\treturn\n}\n```\n\n"
                   "| Name | Value |\n|------|------:|\n| a | 1 |\n| long name | 22 |\n\n"
                   "---\n",
                   32),
            "  Add the API\n"
            "\n"
            "  Write the endpoint with care\n"
            "  and  code , see docs\n"
            "  (https://x.dev/a) and\n"
            "  www.example.com.\n"
            "\n"
            "  1. First\n"
            "  2. Second\n"
            "     • nested a\n"
            "     • nested b\n"
            "  3. Third\n"
            "\n"
            "  • [x] done\n"
            "  • [ ] open\n"
            "\n"
            "  │ Quoted text that wraps\n"
            "  │ around.\n"
            "  │\n"
            "  │ Second.\n"
            "\n"
            "    func main() {\n"
            "        return\n"
            "    }\n"
            "\n"
            "  Name      │ Value\n"
            "  ──────────┼──────\n"
            "  a         │     1\n"
            "  long name │    22\n"
            "\n"
            "  ──────────────────────────────");
}

// The same input gives different colour sequences on the two backgrounds; both pad the code by one
// space each side and reset after it.
TEST(Markdown, InlineCodeHasTheFixedColours) {
  Painter dark(ColorProfile::TrueColor, Background::Dark);
  Painter light(ColorProfile::TrueColor, Background::Light);
  EXPECT_EQ(render("`x`", 20, dark), "  \x1b[38;2;229;231;235;48;2;55;65;81m x \x1b[0m");
  EXPECT_EQ(render("`x`", 20, light), "  \x1b[38;2;31;41;55;48;2;229;231;235m x \x1b[0m");
}

TEST(Markdown, LongWordsTablesAndCodeStayWithinTheWidth) {
  const std::string wide =
      "A " + std::string(70, 'w') +
      " word.\n\n"
      "```\n" +
      std::string(90, 'c') +
      "\n```\n\n"
      "| one | two | three | four | five | six |\n|---|---|---|---|---|---|\n"
      "| alpha beta gamma | delta epsilon | zeta | eta theta iota | kappa | lambda mu |\n";
  // The 70-cell word and the 90-cell code line are wider than each width tried, so these checks
  // pass only if long content is kept within the width.
  for (int width : {20, 33, 60}) {
    const std::string out = render(wide, width);
    for (auto line : splitView(out, '\n')) {
      EXPECT_LE(displayWidth(line), width) << width << ": " << line;
    }
  }
}

TEST(Markdown, HostileInputRendersAndCannotDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string md;
  };
  const Case cases[] = {
      {"nested quotes", std::string(20000, '>') + " deep"},
      {"nested emphasis", std::string(5000, '*') + "x" + std::string(5000, '*')},
      {"nested brackets", std::string(5000, '[') + "x" + std::string(5000, ']')},
      {"invalid utf-8 and escapes", "bad \xff\xfe bytes \x1b[2J\n\n```\n\x1b]0;title\x07\n```\n"},
  };
  std::string nested;
  // 300 list items, each indented two spaces deeper than the one before.
  for (int i = 0; i < 300; ++i) nested += std::string(2 * i, ' ') + "- level\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = render(c.md, 40);
    // No ESC byte at all may reach the output, including the ones in the input.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    for (auto line : splitView(out, '\n')) EXPECT_LE(displayWidth(line), 40);
  }
  std::string out = render(nested, 40);
  // 299 newlines: each of the 300 items takes exactly one line, with no blank lines between them.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 299);
  for (auto line : splitView(out, '\n')) EXPECT_LE(displayWidth(line), 40);
}

}  // namespace
}  // namespace orvane::tui
