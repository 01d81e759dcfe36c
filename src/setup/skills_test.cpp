/*
 * Checks the embedded skill set against its contract with the chat: the exact set of names, the
 * shape each SKILL.md must have, the command lines each one runs, and the Open Code and Pi forms
 * the strip functions produce.
 */
#include "setup/skills.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace orvane::setup {
namespace {

TEST(Skills, TheSetHasOneSkillPerSlashCommand) {
  const std::vector<std::string> want = {"orvane-approve",   "orvane-bug",      "orvane-clean",
                                         "orvane-discard",   "orvane-dispatch", "orvane-doctor",
                                         "orvane-follow-up", "orvane-logs",     "orvane-review",
                                         "orvane-start",     "orvane-stop",     "orvane-version"};
  // skillNames comes back sorted, so this list must stay in sorted order when a skill is added.
  EXPECT_EQ(skillNames(), want);
  for (const auto& f : skillFiles()) {
    EXPECT_TRUE(f.path.ends_with("/SKILL.md")) << f.path;
  }
}

// Every skill opens with a front matter naming it and describing it, then a
// heading (which Open Code command files drop); only orvane-start carries
// text for skill runtimes alone.
TEST(Skills, EachSkillHasFrontMatterHeadingAndTheRightCutoff) {
  for (const auto& name : skillNames()) {
    std::string_view text = skillText(name);
    ASSERT_TRUE(text.starts_with("---\nname: " + name + "\ndescription: ")) << name;
    size_t close = text.find("\n---\n");
    ASSERT_NE(close, std::string_view::npos) << name;
    // 13 skips "description: ". Cutting at close first keeps the value inside the front matter.
    auto description = text.substr(0, close).substr(text.find("description: ") + 13);
    EXPECT_GT(description.size(), 40u) << name;
    EXPECT_EQ(description.find('\n'), std::string_view::npos) << name;
    EXPECT_NE(text.find("\n# "), std::string_view::npos) << name;
    EXPECT_EQ(text.find('\r'), std::string_view::npos) << name;
    // The cutoff marker must appear in orvane-start and in no other skill.
    EXPECT_EQ(text.find(kOpenCodeCutoff) != std::string_view::npos, name == "orvane-start") << name;
  }
}

// Each skill runs the program the way its slash command promises; a changed
// line here is a changed contract with the chat.
TEST(Skills, EachSkillRunsItsCommand) {
  // Each entry names a skill and the lines its text must contain. Placeholders such as <taskId>
  // are matched literally.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"orvane-approve", {"orvane approve $ARGUMENTS 2>&1"}},
      {"orvane-bug", {"orvane bug '<description>' 2>&1"}},
      {"orvane-clean", {"orvane clean 2>&1"}},
      {"orvane-discard", {"orvane discard $ARGUMENTS 2>&1"}},
      {"orvane-dispatch",
       {"orvane dispatch --orchestrator \"$(orvane resolve-orchestrator-host)\" -- $ARGUMENTS "
        "2>&1"}},
      {"orvane-doctor", {"orvane doctor 2>&1"}},
      {"orvane-follow-up",
       {"host=$(orvane resolve-orchestrator-host)",
        "orvane follow-up ${host:+--orchestrator \"$host\"} -- <taskId> '<message...>' 2>&1"}},
      {"orvane-logs", {"orvane logs $ARGUMENTS 2>&1"}},
      {"orvane-review",
       {"orvane review $ARGUMENTS 2>&1", "orvane review --ack-only <taskId> 2>&1"}},
      {"orvane-start",
       {"orvane start --orchestrator \"$(orvane resolve-orchestrator-host)\" 2>&1"}},
      {"orvane-stop", {"orvane stop 2>&1", "orvane stop --all 2>&1"}},
      {"orvane-version", {"orvane version"}},
  };
  for (const auto& [name, lines] : cases) {
    std::string_view text = skillText(name);
    for (const auto& line : lines) {
      // The surrounding newlines make each command match a whole line, not part of a longer one.
      EXPECT_NE(text.find("\n" + line + "\n"), std::string_view::npos) << name << ": " << line;
    }
  }
}

TEST(Skills, WalkOrderComparesPathElements) {
  auto files = skillFiles();
  for (size_t i = 1; i < files.size(); ++i) {
    // No skill name is a prefix of another, so walk order and plain string order agree, and paths
    // can be compared directly.
    EXPECT_LT(files[i - 1].path, files[i].path);
  }
  // A missing skill yields an empty view, and a real skill's text starts with its front matter.
  EXPECT_EQ(skillText("orvane-nope"), "");
  EXPECT_EQ(skillText("orvane-review").substr(0, 24), "---\nname: orvane-review\n");
}

TEST(Skills, StripForOpenCode) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each case runs the whole pipeline. An unclosed front matter keeps its name line but still
  // loses the heading, and "#" or "#x" count as no heading, so only "# y" and the blank lines
  // after it go.
  const Case cases[] = {
      {"name line and first heading go",
       "---\nname: x\ndescription: d\n---\n\n# Title\n\nBody\n# Second\n",
       "---\ndescription: d\n---\n\nBody\n# Second\n"},
      {"CR LF becomes LF", "---\r\nname: x\r\ndescription: d\r\n---\r\n# T\r\nline\r\n",
       "---\ndescription: d\n---\nline\n"},
      {"cut at the first marker, trailing blanks dropped",
       "# T\n\nkeep\n \t\n<!-- opencode:cutoff -->\nskill only\n<!-- opencode:cutoff -->\n",
       "keep\n"},
      {"no front matter: name lines stay", "name: x\n# T\nbody", "name: x\nbody"},
      {"unclosed front matter is left alone", "---\nname: x\n# T\n", "---\nname: x\n"},
      {"only lines starting with name: go", "---\nname: a\n  name: b\nnames: c\n---\nz\n",
       "---\n  name: b\nnames: c\n---\nz\n"},
      {"a heading without text is no heading", "#\n#x\n# y\n\n\nz", "#\n#x\nz"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripForOpenCode(c.in), c.out) << c.name;
}

TEST(Skills, StripForPiKeepsOnlyTheDescription) {
  // CR LF is normalised first, so the closing line is found. The name and other keys go, while the
  // heading and body stay.
  EXPECT_EQ(stripForPi("---\r\nname: orvane-x\r\ndescription: Does x.\r\nother: y\r\n---\r\n"
                       "\r\n# X\r\nRun $ARGUMENTS.\r\n"),
            "---\ndescription: Does x.\n---\n\n# X\nRun $ARGUMENTS.\n");
  // Text without front matter passes unchanged.
  EXPECT_EQ(stripForPi("no front matter\n"), "no front matter\n");
  // The standing context stays: Pi has no other way to get it.
  EXPECT_NE(stripForPi(skillText("orvane-start")).find("Standing context"), std::string::npos);
}

TEST(Skills, OpenCodeFormOfStartEndsBeforeTheStandingContext) {
  // Checks the real orvane-start: no name line, no heading, nothing from the marker on, and the
  // kept text ends with the last line before the marker.
  std::string text = stripForOpenCode(skillText("orvane-start"));
  EXPECT_EQ(text.find("name: "), std::string::npos);
  EXPECT_EQ(text.find("\n# "), std::string::npos);
  EXPECT_EQ(text.find("Standing context"), std::string::npos);
  EXPECT_EQ(text.find("opencode:cutoff"), std::string::npos);
  EXPECT_TRUE(text.ends_with("has to do.\n")) << text.substr(text.size() - 40);
}

}  // namespace
}  // namespace orvane::setup
