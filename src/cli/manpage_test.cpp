/*
 * Checks the roff manual pages three ways. roffEscape is tested against fixed input and output
 * pairs. The set of pages manPages builds from the real command table is checked against the
 * commands that are listed. The rendered output of groff and man is checked, both for the real
 * table and for a one-command table whose help text is made awkward on purpose. The rendering
 * tests write pages into a testing::TempDir and run shell commands through testing::sh, so groff,
 * man and col must be on PATH.
 */
#include "cli/manpage.h"

#include <gtest/gtest.h>

#include <set>

#include "cli/help.h"
#include "support/test_support.h"

namespace orvane::cli {
namespace {

// Each row pairs an input with its expected roff. A hyphen becomes \-, a backslash becomes \e, and
// a dot gets \& only at the start of the text or after a newline, never mid-line. An apostrophe
// becomes \(aq and a backtick \(ga. A valid UTF-8 sequence becomes \[u…] with its code point in
// hex. A bad byte or a truncated sequence gives one \[uFFFD] per byte, so the cut two-byte tail
// yields two.
TEST(RoffEscape, KeepsTextLiteral) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain text.", "plain text."},
           {"--orchestrator", "\\-\\-orchestrator"},
           {"C:\\dir\\n", "C:\\edir\\en"},
           {".starts a line\n.and another\nmid.dot", "\\&.starts a line\n\\&.and another\nmid.dot"},
           {"agent's `kind:handle`", "agent\\(aqs \\(gakind:handle\\(ga"},
           {"setup \xE2\x80\x94 daemon", "setup \\[u2014] daemon"},
           {"\xF0\x9F\x98\x80", "\\[u1F600]"},
           {"bad \xFF byte", "bad \\[uFFFD] byte"},
           {"cut \xE2\x80", "cut \\[uFFFD]\\[uFFFD]"},
       }) {
    // Streaming the input names the failing case in the report.
    EXPECT_EQ(roffEscape(c.in), c.out) << c.in;
  }
}

// Counts the non-hidden subcommands below spec, recursively. A hidden command's own subcommands
// are skipped along with it. Example: A listed with children B listed and C hidden, and D hidden,
// gives 1 + 1 = 2.
int listedCount(const CommandSpec& spec) {
  int n = 0;
  for (const auto& sub : spec.subcommands) {
    if (!sub.hidden) n += 1 + listedCount(sub);
  }
  return n;
}

TEST(ManPages, OnePerListedCommandAndNoneForHiddenOnes) {
  auto pages = manPages(rootCommand());
  // One page for the root plus one per listed command, with the root's page first.
  ASSERT_EQ(pages.size(), 1u + listedCount(rootCommand()));
  EXPECT_EQ(pages[0].fileName, "orvane.1");
  std::set<std::string> names;
  for (const auto& p : pages) names.insert(p.fileName);
  // Nested commands join their path with hyphens: "path url" gives orvane-path-url.1.
  for (auto name : {"orvane-dispatch.1", "orvane-follow-up.1", "orvane-open-tui.1",
                    "orvane-path-url.1", "orvane-completion.1"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // The hidden man-pages command has no page. Its escaped name "man\-pages" appears in no page's
  // text either.
  EXPECT_FALSE(names.contains("orvane-man-pages.1"));
  for (const auto& p : pages) EXPECT_EQ(p.text.find("man\\-pages"), std::string::npos);
  // Nor do help and completion offer the hidden command.
  EXPECT_EQ(helpText(rootCommand(), "orvane").find("man-pages"), std::string::npos);
  // completionScript's result is dereferenced directly, so each of these shells must be supported.
  for (auto shell : {"bash", "zsh", "fish"}) {
    EXPECT_EQ(completionScript(rootCommand(), shell)->find("man-pages"), std::string::npos);
  }
}

// groff reads every page without a warning (-ww: all of them).
TEST(ManPages, RenderCleanly) {
  testing::TempDir dir;
  for (const auto& page : manPages(rootCommand())) {
    // dir.write returns the written file's path, which is single-quoted for the shell. -z discards
    // the output, so only warnings on stderr are compared.
    auto r = testing::sh("groff -man -Tutf8 -ww -z '" + dir.write(page.fileName, page.text) + "'");
    EXPECT_EQ(r.err, "") << page.fileName;
  }
}

// What man shows is the help text as written: dashes, backslashes, quotes,
// a leading dot and an indented block survive.
TEST(ManPages, ShowAwkwardHelpLiterally) {
  // The help text packs a path with backslashes, a double dash, an apostrophe, backticks, an em
  // dash, a paragraph led by a dot and an indented block. The Int flag has a default of 3, to
  // check how flags are rendered.
  CommandSpec root{.name = "tool", .usage = "tool", .shortHelp = "A tool"};
  root.subcommands.push_back(
      {.name = "weird",
       .usage = "weird <file>",
       .shortHelp = "Read C:\\path and --flag's `value` \xE2\x80\x94 twice",
       .longHelp = "First paragraph\nfilled.\n\n.starts with a dot\n\n  kept    as laid out\n"
                   "  second   line",
       .args = {ArgRule::Exactly, 1},
       .flags = {{"level", 'l', FlagKind::Int, "how deep", 3}},
       .run = [](const Invocation&) -> Result<> { return {}; }});
  testing::TempDir dir;
  for (const auto& page : manPages(root)) dir.write(page.fileName, page.text);
  // Renders the page as man does at 80 columns in a UTF-8 locale. col -bx removes overstrike
  // emphasis and writes spaces for tabs, so plain substring searches work.
  auto show = [&](const std::string& file) {
    return testing::sh("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + file + " | col -bx", dir.path()).out;
  };
  // Both the root's page and the command's own page must carry the help text intact.
  for (const auto& out : {show("tool.1"), show("tool-weird.1")}) {
    EXPECT_NE(out.find("Read C:\\path and --flag's `value` \xE2\x80\x94 twice"), std::string::npos)
        << out;
    // The two lines of the first paragraph come out filled into one line. The dot-led paragraph
    // keeps its dot at the 7-column body indent. The indented lines keep their inner spacing.
    EXPECT_NE(out.find("First paragraph filled."), std::string::npos) << out;
    EXPECT_NE(out.find("\n       .starts with a dot\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  kept    as laid out\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  second   line\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-l, --level int"), std::string::npos) << out;
    EXPECT_NE(out.find("how deep (default 3)"), std::string::npos) << out;
  }
  // Only the command's own synopsis adds "[flags]". The root page lists the bare usage at the end
  // of a line.
  EXPECT_NE(show("tool-weird.1").find("tool weird <file> [flags]"), std::string::npos);
  EXPECT_NE(show("tool.1").find("tool weird <file>\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::cli
