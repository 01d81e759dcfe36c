/*
 * Tests for runInit, run against a temporary home, in-memory terminal streams and a fake PATH, so
 * nothing on the real machine is read or changed. The Init fixture's run() builds those
 * dependencies for each call, keeps the captured output, and returns runInit's result. The helpers
 * probe(), config() and lines() create runtime folders, read the saved configuration and filter
 * the output. Within one test, every run uses the same home, so a later run sees what an earlier
 * one wrote. The tests cover detection, the three wizard questions, how an existing configuration
 * is kept or rewritten, where skill and prompt files go, their permissions, and the errors that
 * stop saving.
 */
#include "setup/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "setup/skills.h"
#include "setup/test_streams.h"
#include "support/test_support.h"

namespace orvane::setup {
namespace {

using testing::MemIn;
using testing::MemOut;
using testing::TempDir;

// A PATH holding exactly the named programs.
LookPath onPath(std::vector<std::string> names) {
  // The lambda captures the names by value, so it still works after the vector argument is gone.
  // Only a listed name resolves, to "/usr/bin/<name>": onPath({"tmux"}) finds "tmux" and returns
  // nothing for "cmux".
  return [names](const std::string& name) -> std::optional<std::string> {
    for (const auto& n : names) {
      if (n == name) return "/usr/bin/" + n;
    }
    return std::nullopt;
  };
}

class Init : public ::testing::Test {
 protected:
  // Runs init with the given terminal answers (interactive when set).
  Result<> run(InitOptions options = {}, std::optional<std::string> answers = std::nullopt,
               std::vector<std::string> path = {"tmux"}) {
    // Without answers the input is empty and interactive is false, so init must not ask anything.
    // With answers, each line answers one question in turn: "\n\n\n" takes all three defaults.
    MemIn in(answers.value_or(""));
    MemOut out;
    // The home callback captures the fixture, so every run in a test resolves the same TempDir.
    auto r = runInit(options, {.in = in.file(),
                               .out = out.file(),
                               .interactive = answers.has_value(),
                               .lookPath = onPath(std::move(path)),
                               .home = [this]() -> Result<std::string> { return home.path(); }});
    // Each run replaces the captured output, so lines() and output checks see only the latest run.
    output = out.text();
    return r;
  }

  std::string config() { return home.read(".orvane/config.yaml"); }
  // Writing an empty .keep file creates the folder, and detection only needs the folder to exist.
  void probe(const std::string& dir) { home.write(dir + "/.keep", ""); }

  // The lines of the output starting with `prefix`.
  std::vector<std::string> lines(std::string_view prefix) {
    std::vector<std::string> out;
    // The trailing newline yields an empty last piece, and it matches no non-empty prefix.
    for (auto line : splitView(output, '\n')) {
      if (line.starts_with(prefix)) out.emplace_back(line);
    }
    return out;
  }

  TempDir home;
  std::string output;
};

// Indexes 0 to 3 follow the order claude, codex, opencode, pi. Codex and Pi probe the parent of
// the shared skills path (".agents") plus their own folder. OpenCode's command folder is its
// skills parent plus "commands".
TEST(InitRuntimes, DerivedFromTheRuntimeTable) {
  const auto& rts = initRuntimes();
  ASSERT_EQ(allRuntimeIDs(), (std::vector<std::string>{"claude", "codex", "opencode", "pi"}));
  EXPECT_EQ(rts[0].probeDirs, (std::vector<std::string>{".claude"}));
  EXPECT_EQ(rts[1].skillsDir, ".agents/skills");
  EXPECT_EQ(rts[1].probeDirs, (std::vector<std::string>{".agents", ".codex"}));
  EXPECT_EQ(rts[2].probeDirs, (std::vector<std::string>{".config/opencode"}));
  EXPECT_EQ(rts[3].probeDirs, (std::vector<std::string>{".agents", ".pi"}));
  EXPECT_EQ(rts[3].promptsDir, ".pi/agent/prompts");
  EXPECT_EQ(rts[1].promptsDir, "");
  EXPECT_TRUE(rts[2].hasCommands);
  EXPECT_EQ(rts[2].commandsDir(), ".config/opencode/commands");
  EXPECT_FALSE(rts[3].hasCommands);
}

TEST(InitRuntimes, DefaultRunnerPrefersZellijThenCmuxThenTmux) {
  // With nothing on PATH the fallback is zellij. Otherwise the first found of zellij, cmux, tmux
  // wins, whatever order PATH lists them in.
  EXPECT_EQ(defaultRunner(onPath({})), "zellij");
  EXPECT_EQ(defaultRunner(onPath({"tmux"})), "tmux");
  EXPECT_EQ(defaultRunner(onPath({"tmux", "cmux"})), "cmux");
  EXPECT_EQ(defaultRunner(onPath({"tmux", "cmux", "zellij"})), "zellij");
}

TEST_F(Init, FirstRunWithoutTerminalUsesWhatIsInstalled) {
  // .agents is a probe folder for both Codex and Pi, so this home shows claude, codex and pi but
  // not opencode. The runner is cmux because zellij is not on PATH.
  probe(".claude");
  probe(".agents");
  ASSERT_TRUE(run({}, std::nullopt, {"tmux", "cmux"}));
  EXPECT_EQ(config(),
            "version: 0.9.12\n"
            "runner: cmux\n"
            "agents:\n"
            "  - id: claude\n"
            "    label: Claude\n"
            "    command: claude --dangerously-skip-permissions {promptFile}\n"
            "  - id: codex\n"
            "    label: Codex\n"
            "    command: codex --no-daemon --sandbox danger-full-access --ask-for-approval never "
            "{promptFile}\n"
            "  - id: pi\n"
            "    label: Pi\n"
            "    command: pi {promptFile}\n"
            "skills_installed:\n"
            "  - claude\n"
            "  - codex\n"
            "  - pi\n");
  // Codex and Pi share .agents/skills: installed once. Pi's prompt templates
  // are its own.
  const size_t skills = skillFiles().size();
  // Each skill directory gets every skill file, while Pi's prompts folder gets one file per skill
  // name. So with the shared .agents/skills written once, the total is 2 × files + names.
  EXPECT_EQ(lines("installed: " + home.path() + "/.claude/skills/").size(), skills);
  EXPECT_EQ(lines("installed: " + home.path() + "/.agents/skills/").size(), skills);
  EXPECT_EQ(lines("installed: " + home.path() + "/.pi/agent/prompts/").size(), skillNames().size());
  EXPECT_EQ(lines("installed: ").size(), 2 * skills + skillNames().size());
  EXPECT_TRUE(output.ends_with("config:    " + home.path() + "/.orvane/config.yaml\n"));
  EXPECT_EQ(home.read(".claude/skills/orvane-review/SKILL.md"), skillText("orvane-review"));
  // Installed files are created with mode 0600 and their directories with 0700. The saved
  // configuration is also 0600.
  EXPECT_EQ(testing::fileMode(home.file(".claude/skills/orvane-review/SKILL.md")), 0600u);
  EXPECT_EQ(testing::fileMode(home.file(".claude/skills/orvane-review")), 0700u);
  EXPECT_EQ(testing::fileMode(home.file(".orvane/config.yaml")), 0600u);
  // No .config folder shows that OpenCode, which was not detected, got nothing.
  EXPECT_FALSE(files::exists(home.file(".config")));
}

TEST_F(Init, SecondRunSkipsExistingFilesAndUpdateOverwritesThem) {
  probe(".claude");
  ASSERT_TRUE(run());
  home.write(".claude/skills/orvane-review/SKILL.md", "my edits\n");
  home.write(".orvane/config.yaml",
             "version: 0.9.1\nrunner: zellij\nagents:\n  - id: mine\n    label: Mine\n"
             "    command: mine {promptFile}\nskills_installed:\n  - claude\n");

  // A non-interactive second run keeps the existing runner, agents and skill targets, replaces
  // only the version, and skips every skill file that already exists.
  ASSERT_TRUE(run());
  EXPECT_EQ(lines("installed: ").size(), 0u);
  EXPECT_EQ(lines("skip:      ").size(), skillFiles().size());
  EXPECT_NE(output.find("skip:      " + home.path() +
                        "/.claude/skills/orvane-review/SKILL.md (already exists; --force to "
                        "overwrite)\n"),
            std::string::npos);
  EXPECT_EQ(home.read(".claude/skills/orvane-review/SKILL.md"), "my edits\n");
  // The configuration is rewritten with this version, choices unchanged.
  EXPECT_EQ(config(),
            "version: 0.9.12\nrunner: zellij\nagents:\n  - id: mine\n    label: Mine\n"
            "    command: mine {promptFile}\nskills_installed:\n  - claude\n");

  // --update never asks, even at a terminal, and overwrites.
  ASSERT_TRUE(run({.update = true}, "cmux\n"));
  EXPECT_EQ(lines("skip:").size(), 0u);
  EXPECT_EQ(lines("installed: ").size(), skillFiles().size());
  EXPECT_EQ(output.find("Runner backend"), std::string::npos);
  EXPECT_EQ(home.read(".claude/skills/orvane-review/SKILL.md"), skillText("orvane-review"));
  EXPECT_NE(config().find("runner: zellij\n"), std::string::npos);
  EXPECT_NE(config().find("  - id: mine\n"), std::string::npos);
}

TEST_F(Init, ConfigurationWithoutRunnerGetsTheDefaultOne) {
  probe(".claude");
  // Lines the configuration reader does not know are dropped. skills_installed survives, and the
  // missing runner comes from defaultRunner.
  home.write(".orvane/config.yaml", "junk line\n  - stray\nskills_installed:\n  - claude\n");
  // An empty PATH makes defaultRunner fall back to zellij. No agents are kept, so the list is
  // written as "[]".
  ASSERT_TRUE(run({}, std::nullopt, {}));
  EXPECT_EQ(config(),
            "version: 0.9.12\nrunner: zellij\nagents: []\nskills_installed:\n  - claude\n");
}

TEST_F(Init, WizardAsksThreeQuestionsWithDefaults) {
  probe(".claude");
  probe(".config/opencode");
  // Three answers: "Tmux" is not an exact runner name, so the default tmux stays. "claude, bogus
  // ,, claude" keeps one claude. The empty third line takes the detected defaults claude and
  // opencode.
  ASSERT_TRUE(run({}, "Tmux\nclaude, bogus ,, claude\n\n", {"tmux"}));
  EXPECT_TRUE(
      output.starts_with("Runner backend (cmux/tmux/zellij) [tmux]: "
                         "Agents to enable (claude, codex, opencode, pi) [claude, opencode]: "
                         "Install skills into (claude, codex, opencode, pi) "
                         "[claude, opencode]: installed: "))
      << output.substr(0, 300);
  // "Tmux" is not a runner: the default stays. Unknown and repeated agents go.
  EXPECT_EQ(config(),
            "version: 0.9.12\nrunner: tmux\nagents:\n  - id: claude\n    label: Claude\n"
            "    command: claude --dangerously-skip-permissions {promptFile}\n"
            "skills_installed:\n  - claude\n  - opencode\n");
}

TEST_F(Init, WizardIsPrefilledFromTheConfigurationAndStoresAnswersAsTyped) {
  home.write(".orvane/config.yaml",
             "version: 0.9.12\nrunner: cmux\nagents:\n  - id: codex\n    label: Codex\n"
             "    command: codex {promptFile}\nskills_installed:\n  - pi\n");
  // End of input after the first answer: the defaults apply.
  ASSERT_TRUE(run({}, "zellij\n", {"tmux"}));
  EXPECT_TRUE(
      output.starts_with("Runner backend (cmux/tmux/zellij) [cmux]: "
                         "Agents to enable (claude, codex, opencode, pi) [codex]: "
                         "Install skills into (claude, codex, opencode, pi) [pi]: "));
  EXPECT_NE(config().find("runner: zellij\nagents:\n  - id: codex\n"), std::string::npos);

  // The third answer " nope , pi " is trimmed and split, and it is stored as typed. Unlike agent
  // ids, skill targets are not checked against the runtime table.
  ASSERT_TRUE(run({}, "\n\n nope , pi \n", {"tmux"}));
  EXPECT_TRUE(config().ends_with("skills_installed:\n  - nope\n  - pi\n")) << config();
}

TEST_F(Init, EachRuntimeIsFoundByItsOwnFolderAndOffersItsAgent) {
  struct Case {
    std::string folder, runtime, agentLine;
  };
  for (const Case& c : std::vector<Case>{
           {".claude", "claude", "  - id: claude\n"},
           {".codex", "codex", "  - id: codex\n"},
           {".config/opencode", "opencode", "  - id: opencode\n"},
           {".pi", "pi", "  - id: pi\n"},
       }) {
    // Emptying the home, the earlier configuration included, makes each case a first run with
    // exactly one runtime folder.
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
      std::filesystem::remove_all(entry.path());
    }
    probe(c.folder);
    ASSERT_TRUE(run()) << c.folder;
    EXPECT_NE(config().find("agents:\n" + c.agentLine), std::string::npos) << config();
    EXPECT_TRUE(config().ends_with("skills_installed:\n  - " + c.runtime + "\n")) << config();
  }
}

TEST_F(Init, PiGetsPromptTemplatesATypedCommandRuns) {
  probe(".pi");
  ASSERT_TRUE(run());
  for (const auto& name : skillNames()) {
    EXPECT_EQ(home.read(".agents/skills/" + name + "/SKILL.md"), skillText(name));
    // Pi reads skills from the shared .agents/skills and also gets a stripForPi copy of each skill
    // as a prompt template.
    EXPECT_EQ(home.read(".pi/agent/prompts/" + name + ".md"), stripForPi(skillText(name))) << name;
  }
  std::string dispatch = home.read(".pi/agent/prompts/orvane-dispatch.md");
  // The template keeps a description in its front matter, drops name:, and keeps $ARGUMENTS, the
  // placeholder for a typed command's arguments.
  EXPECT_TRUE(dispatch.starts_with("---\ndescription: Dispatch a backlog task")) << dispatch;
  EXPECT_EQ(dispatch.find("name:"), std::string::npos);
  EXPECT_NE(dispatch.find("$ARGUMENTS"), std::string::npos);
}

TEST_F(Init, WizardKeepsTheAgentsTheDeveloperHas) {
  probe(".claude");
  const std::string mine =
      "agents:\n  - id: claude\n    label: My Claude\n    command: claude --model x {promptFile}\n"
      "  - id: local\n    label: Local\n    command: ./agent.sh {promptFile}\n";
  home.write(".orvane/config.yaml",
             "version: 0.9.12\nrunner: tmux\n" + mine + "skills_installed:\n  - claude\n");
  // Enter three times, as the help invites: nothing changes.
  ASSERT_TRUE(run({}, "\n\n\n"));
  EXPECT_EQ(config(), "version: 0.9.12\nrunner: tmux\n" + mine + "skills_installed:\n  - claude\n");

  // Naming ids adds and removes only those: codex comes from the table.
  ASSERT_TRUE(run({}, "\nclaude, codex\n\n"));
  EXPECT_NE(config().find("agents:\n  - id: claude\n    label: My Claude\n    command: claude "
                          "--model x {promptFile}\n  - id: codex\n    label: Codex\n"),
            std::string::npos)
      << config();
  EXPECT_EQ(config().find("local"), std::string::npos);
}

TEST_F(Init, OpenCodeGetsSkillsAndCommandFiles) {
  probe(".config/opencode");
  ASSERT_TRUE(run());
  for (const auto& name : skillNames()) {
    EXPECT_EQ(home.read(".config/opencode/skills/" + name + "/SKILL.md"), skillText(name));
    // OpenCode gets the unchanged skill under skills/ and a stripForOpenCode copy under the
    // sibling commands/ folder.
    EXPECT_EQ(home.read(".config/opencode/commands/" + name + ".md"),
              stripForOpenCode(skillText(name)))
        << name;
  }
  std::string start = home.read(".config/opencode/commands/orvane-start.md");
  // The command copy drops the name: field, the heading and the "Standing context" section.
  EXPECT_EQ(start.find("name:"), std::string::npos);
  EXPECT_EQ(start.find("# Start orvane"), std::string::npos);
  EXPECT_EQ(start.find("Standing context"), std::string::npos);
  EXPECT_NE(output.find("installed: " + home.path() + "/.config/opencode/commands/orvane-bug.md\n"),
            std::string::npos);
}

TEST_F(Init, NothingToInstallIntoFailsWithoutSaving) {
  // The home has no runtime folders. Both the non-interactive run and a wizard run naming only an
  // unknown target fail the same way, and no configuration is written.
  for (auto answers : {std::optional<std::string>{}, std::optional<std::string>{"\n\nbogus\n"}}) {
    auto r = run({}, answers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "no supported runtimes detected (Claude Code, Open Code, Pi, Codex)");
    EXPECT_FALSE(files::exists(home.file(".orvane/config.yaml")));
  }
}

TEST_F(Init, UnwritableTargetsFailWithTheRuntimeAndSaveNothing) {
  probe(".claude");
  // A file where a directory is expected makes stat on a path below it fail. The error is prefixed
  // with the runtime id, and nothing is saved.
  home.write(".claude/skills", "a file where the skills directory should be\n");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude: stat " + home.path() +
                                     "/.claude/skills/orvane-approve/SKILL.md: not a directory");
  EXPECT_FALSE(files::exists(home.file(".orvane/config.yaml")));
}

// A home the user may not write to. Root ignores permission bits, so as root
// the home is /sys, where even root may not create directories.
TEST_F(Init, ReadOnlyHomeFailsAndSavesNothing) {
  TempDir other;
  // As root, permission bits do not stop writes, so /sys stands in for a home that cannot be
  // written.
  std::string dir = ::geteuid() == 0 ? "/sys" : other.path();
  if (dir != "/sys") ::chmod(dir.c_str(), 0500);
  MemIn in("\n\nclaude\n");
  MemOut out;
  auto r = runInit({}, {.in = in.file(),
                        .out = out.file(),
                        .interactive = true,
                        .lookPath = onPath({}),
                        .home = [&]() -> Result<std::string> { return dir; }});
  ::chmod(other.path().c_str(), 0700);
  ASSERT_FALSE(r);
  // The errno text differs: EPERM under /sys, EACCES in the read-only temporary directory.
  std::string why = dir == "/sys" ? "operation not permitted" : "permission denied";
  EXPECT_EQ(r.error().message(), "claude: mkdir " + dir + "/.claude: " + why);
  EXPECT_FALSE(files::exists(dir + "/.orvane"));
}

TEST_F(Init, UnresolvableHome) {
  MemOut out;
  // Only out and home are set. The test checks that the home error is returned, wrapped in
  // "resolve home dir: ".
  auto r = runInit({}, {.out = out.file(), .home = []() -> Result<std::string> {
                          return fail("$HOME is not defined");
                        }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resolve home dir: $HOME is not defined");
}

}  // namespace
}  // namespace orvane::setup
