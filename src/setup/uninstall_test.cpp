/*
 * Tests the uninstall command against a temporary home that InstalledHome fills with orvane-*
 * skills, command and prompt files, plus look-alikes and user files that must survive.
 * InstalledHome::run drives runUninstall with in-memory streams and a home override and keeps the
 * printed text, while plan() gives the sorted list of paths the command is expected to find. The
 * tests cover plan contents and order, when the question is asked and which answers count as yes,
 * how probe directories gate each target, and removal stopping at the first path that cannot be
 * deleted.
 */
#include "setup/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "setup/test_streams.h"
#include "support/test_support.h"

namespace orvane::setup {
namespace {

using testing::MemIn;
using testing::MemOut;
using testing::TempDir;

// A home with skills of Claude, Codex/Pi (shared) and Open Code, plus things
// that must stay.
struct InstalledHome {
  // Each skills directory gets two orvane-* skills and one user skill; since .agents/skills is
  // shared, the expected plan also checks that its paths are listed only once.
  InstalledHome() {
    for (auto dir : {".claude/skills", ".agents/skills", ".config/opencode/skills"}) {
      home.write(std::string(dir) + "/orvane-start/SKILL.md", "x");
      home.write(std::string(dir) + "/orvane-review/SKILL.md", "x");
      home.write(std::string(dir) + "/my-own-skill/SKILL.md", "mine");
    }
    home.write(".config/opencode/commands/orvane-start.md", "x");
    home.write(".config/opencode/commands/notes.md", "mine");
    home.write(".pi/agent/prompts/orvane-start.md", "x");
    home.write(".pi/agent/prompts/review.md", "mine");
    // Only directories are skills, only files are commands.
    home.write(".config/opencode/skills/orvane-file", "mine");
    home.write(".config/opencode/commands/orvane-dir.md/keep", "mine");
    home.write(".orvane/config.yaml", "runner: tmux\n");
  }

  // `answer` becomes standard input. Output is captured whether or not the run fails, so a failing
  // run's text can still be inspected.
  Result<> run(AskFirst ask, bool interactive, const std::string& answer = "") {
    MemIn in(answer);
    MemOut out;
    auto r = runUninstall(ask, {.in = in.file(),
                                .out = out.file(),
                                .interactive = interactive,
                                .home = [this]() -> Result<std::string> { return home.path(); }});
    output = out.text();
    return r;
  }

  // Sorted byte-wise: ".agents" < ".claude" < ".config" < ".pi", "commands" < "skills", and
  // "orvane-review" < "orvane-start". Removal follows this same order.
  std::vector<std::string> plan() {
    return {
        home.file(".agents/skills/orvane-review"),
        home.file(".agents/skills/orvane-start"),
        home.file(".claude/skills/orvane-review"),
        home.file(".claude/skills/orvane-start"),
        home.file(".config/opencode/commands/orvane-start.md"),
        home.file(".config/opencode/skills/orvane-review"),
        home.file(".config/opencode/skills/orvane-start"),
        home.file(".pi/agent/prompts/orvane-start.md"),
    };
  }

  TempDir home;
  std::string output;
};

// Checks the target names in their declared order, then that the collected plan matches the
// expected sorted, duplicate-free list exactly.
TEST(Uninstall, PlanListsEachInstalledPathOnceSorted) {
  InstalledHome h;
  auto& home = h.home;
  auto targets = uninstallTargets();
  std::vector<std::string> names;
  for (const auto& t : targets) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "opencode", "opencode commands",
                                             "pi", "pi prompts"}));
  auto collected = collectUninstallPlan(home.path(), targets);
  ASSERT_TRUE(collected) << collected.error().message();
  EXPECT_EQ(*collected, h.plan());
}

TEST(Uninstall, RemovesWithoutAskingWhenNotAtATerminalOrWithYes) {
  // Two ways to skip the question: asking is requested but stdin is not a terminal, or asking is
  // turned off at a terminal. The "n\n" answer must have no effect in either case.
  for (auto [ask, interactive] : {std::pair{AskFirst::Yes, false}, std::pair{AskFirst::No, true}}) {
    InstalledHome fresh;
    ASSERT_TRUE(fresh.run(ask, interactive, "n\n"));
    // The output must equal this exactly, so no prompt may appear: a header, each path indented by
    // three spaces, then one "removed:" line per path in plan order.
    std::string want = "Will remove:\n";
    for (const auto& p : fresh.plan()) want += "   " + p + "\n";
    for (const auto& p : fresh.plan()) want += "removed: " + p + "\n";
    EXPECT_EQ(fresh.output, want);
    for (const auto& p : fresh.plan()) EXPECT_FALSE(files::exists(p)) << p;
    for (auto kept :
         {".claude/skills/my-own-skill/SKILL.md", ".config/opencode/commands/notes.md",
          ".config/opencode/skills/orvane-file", ".config/opencode/commands/orvane-dir.md/keep",
          ".pi/agent/prompts/review.md", ".orvane/config.yaml"}) {
      EXPECT_TRUE(files::exists(fresh.home.file(kept))) << kept;
    }
  }
}

TEST(Uninstall, AtATerminalOnlyYesProceeds) {
  struct Case {
    std::string answer;
    bool proceeds;
  };
  // Answers are trimmed and compared without regard to case, and a trailing newline is optional
  // ("YES"). Empty input, a bare newline, "n" and "yess" all refuse.
  const Case cases[] = {{"Y\n", true},  {"  yes \n", true}, {"YES", true},    {"\n", false},
                        {"n\n", false}, {"", false},        {"yess\n", false}};
  for (const auto& c : cases) {
    InstalledHome fresh;
    ASSERT_TRUE(fresh.run(AskFirst::Yes, true, c.answer));
    EXPECT_NE(fresh.output.find("Proceed? [y/N] "), std::string::npos);
    // On refusal "aborted." follows the prompt on the same line, because the answer read from
    // input is not echoed.
    EXPECT_EQ(fresh.output.ends_with("Proceed? [y/N] aborted.\n"), !c.proceeds) << c.answer;
    EXPECT_EQ(files::exists(fresh.home.file(".claude/skills/orvane-start")), !c.proceeds)
        << c.answer;
  }
}

TEST(Uninstall, NothingInstalled) {
  TempDir bare;
  bare.write(".claude/skills/other/SKILL.md", "x");
  MemOut out;
  // Only "other" exists, which lacks the orvane- prefix, so the plan is empty and the command
  // succeeds after printing one line.
  ASSERT_TRUE(runUninstall(AskFirst::Yes, {.out = out.file(), .home = [&]() -> Result<std::string> {
                                             return bare.path();
                                           }}));
  EXPECT_EQ(out.text(),
            "Nothing to remove — no orvane skills installed in the detected runtimes.\n");
}

TEST(Uninstall, ProbeDirectoriesDecideWhatIsLookedAt) {
  InstalledHome h;
  auto& home = h.home;
  // Without ~/.claude, a stray ~/.claude-like path is never touched; an
  // unreadable skills directory is an error naming the runtime.
  std::filesystem::remove_all(home.file(".claude"));
  std::filesystem::remove_all(home.file(".config"));
  home.write(".agents/skills-not", "x");
  auto collected = collectUninstallPlan(home.path(), uninstallTargets());
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->size(), 3u);

  // Replacing the skills directory with a file keeps the probe satisfied but makes listing fail.
  // The error names codex, the first target that lists that directory.
  std::filesystem::remove_all(home.file(".agents/skills"));
  home.write(".agents/skills", "a file");
  collected = collectUninstallPlan(home.path(), uninstallTargets());
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(),
            "plan codex: open " + home.file(".agents/skills") + ": not a directory");
}

TEST(Uninstall, PiPromptTemplatesAreFoundThroughPisOwnFolder) {
  TempDir home;
  // Only ~/.pi exists here, so no skills directory is probed, and of the two prompts only the
  // orvane-* one is planned.
  home.write(".pi/agent/prompts/orvane-start.md", "x");
  home.write(".pi/agent/prompts/mine.md", "mine");
  auto collected = collectUninstallPlan(home.path(), uninstallTargets());
  ASSERT_TRUE(collected);
  EXPECT_EQ(*collected, std::vector<std::string>{home.file(".pi/agent/prompts/orvane-start.md")});
}

// Root ignores permission bits, so as root the directory is made immutable.
TEST(Uninstall, StopsAtTheFirstPathThatCannotBeRemoved) {
  InstalledHome h;
  // In plan order this path comes after the two .agents skills and before the .claude orvane-start
  // skill. Mode 0500 on it prevents deleting its SKILL.md.
  const std::string locked = h.home.file(".claude/skills/orvane-review");
  const bool root = ::geteuid() == 0;
  if (root) {
    if (testing::sh("chattr +i '" + locked + "'", "", false).status != 0) {
      GTEST_SKIP() << "chattr is not available";
    }
  } else {
    ::chmod(locked.c_str(), 0500);
  }
  auto r = h.run(AskFirst::No, false);
  // Permissions are restored before any assertion, so the temporary directory can always be
  // cleaned up.
  if (root) {
    testing::sh("chattr -i '" + locked + "'");
  } else {
    ::chmod(locked.c_str(), 0700);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "remove " + locked + ": " + (root ? "operation not permitted" : "permission denied"));
  // The locked path is never reported as removed. An earlier path was removed and reported, and a
  // later one is left untouched.
  EXPECT_EQ(h.output.find("removed: " + locked), std::string::npos);
  // What came before in plan order is gone; what comes after stays.
  EXPECT_NE(h.output.find("removed: " + h.home.file(".agents/skills/orvane-start")),
            std::string::npos);
  EXPECT_FALSE(files::exists(h.home.file(".agents/skills/orvane-start")));
  EXPECT_TRUE(files::exists(h.home.file(".claude/skills/orvane-start")));
}

}  // namespace
}  // namespace orvane::setup
