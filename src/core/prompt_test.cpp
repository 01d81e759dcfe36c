/*
 * Pins the exact text of the two builders: `buildPrompt` is compared whole against a fully filled
 * input, and then again with its optional fields emptied. `loadPrelude` falls back to the builtin
 * prelude only when the home directory has no prelude file. `buildAgentScript` is compared line by
 * line for each command-template spelling. The script is then run under bash with a path full of
 * shell metacharacters to show the quoting holds. Each test builds its own input, so none depends
 * on another.
 */
#include "core/prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace orvane::core {
namespace {

// Every field is filled so the full-text test meets each optional section. With sync empty and
// baseBranch "develop", the expected text carries `git rebase develop` in the last step.
PromptInput sample() {
  return {.taskID = "k3x9q2",
          .title = "Fix login",
          .description = "Users are logged out.\nKeep the API.",
          .priority = "medium",
          .listName = "Backend",
          .listInstructions = "Use the staging DB.",
          .tasksPath = "/src/app/TODO.local.md",
          .worktreePath = "/src/worktree-app/k3x9q2-fix-login",
          .branch = "task/k3x9q2-fix-login",
          .baseBranch = "develop",
          .sync = "",
          .prelude = "PRELUDE"};
}

// The expected string is the contract: the prelude is followed by one newline and the description
// keeps its embedded newline. tasksPath is indented under step 2, and the task id appears both in
// the id marker and in the review command.
TEST(Prompt, FullText) {
  EXPECT_EQ(buildPrompt(sample()),
            "PRELUDE\n"
            "Implement the following task for the project:\n\n"
            "List: Backend\nTask: Fix login\nPriority: medium\n"
            "Description: Users are logged out.\nKeep the API.\n\n"
            "List instructions: Use the staging DB.\n\n"
            "You are working in a git worktree at: /src/worktree-app/k3x9q2-fix-login\n"
            "Branch: task/k3x9q2-fix-login\n\n"
            "FIRST STEP: This is a fresh worktree. Install project dependencies before doing "
            "anything else.\n\n"
            "LAST STEP — do both, in this order:\n"
            "1. From inside the worktree, run `git rebase develop`. If clean, stay on the rebased "
            "commit. If a conflict isn't mechanical, `git rebase --abort` and add a `rebase "
            "needed: conflicts in <files>` line to your final commit message so the orchestrator "
            "can take over.\n"
            "2. Mark the task ready for review: edit the main project TODO.md at:\n"
            "     /src/app/TODO.local.md\n"
            "   Change the task checkbox from `[~]` to `[?]` on the line containing `<!-- "
            "id:k3x9q2 -->`.\n\n"
            "The orchestrator watches the TODO.md file. When it sees the task reach `[?]`, it "
            "will automatically receive `/orvane-review k3x9q2` in its REPL (via the router).\n");
}

// Empties the prelude, description and list instructions at once, then switches to merge sync with
// no base branch.
TEST(Prompt, Variants) {
  PromptInput in = sample();
  in.prelude = "";
  in.description = "";
  in.listInstructions = "";
  // With sync set to merge and no base branch, step 1 uses the no-rebase wording instead of a `git
  // rebase` command.
  in.sync = "merge";
  in.baseBranch = "";
  std::string p = buildPrompt(in);
  // `rfind(s, 0) == 0` is a starts-with test, since rfind from position 0 can only match there.
  // The prefix shows the Description and List instructions lines are dropped whole, and an empty
  // prelude adds no leading newline.
  EXPECT_EQ(p.rfind("Implement the following task for the project:\n\nList: Backend\nTask: Fix "
                    "login\nPriority: medium\n\nYou are working",
                    0),
            0u);
  EXPECT_NE(p.find("1. Skip rebasing onto main — the orchestrator squash-merges"),
            std::string::npos);
  // A prelude that already ends in a newline gets no second one, so the task text follows it
  // directly.
  in.prelude = "ends with newline\n";
  EXPECT_EQ(buildPrompt(in).rfind("ends with newline\nImplement", 0), 0u);
}

// With no prelude file the builtin text is used. An empty file is honoured as an empty prelude
// rather than falling back, so the file's presence, not its content, decides.
TEST(Prompt, PreludeFileOrBuiltin) {
  testing::TempDir home;
  EXPECT_EQ(loadPrelude(home.path()), builtinPrelude());
  EXPECT_EQ(builtinPrelude().rfind("# Task Worker Guardrails\n", 0), 0u);
  home.write(".orvane/prelude.md", "");
  EXPECT_EQ(loadPrelude(home.path()), "");
  home.write(".orvane/prelude.md", "mine");
  EXPECT_EQ(loadPrelude(home.path()), "mine");
}

// Every placeholder spelling becomes the quoted `$prompt` variable, and a `< {promptFile}`
// redirect is also turned into an argument. A template with no placeholder is copied as it stands.
TEST(Prompt, LauncherScript) {
  struct Case {
    const char* tmpl;
    const char* line;
  };
  const Case cases[] = {
      {"claude --dangerously-skip-permissions {promptFile}",
       "claude --dangerously-skip-permissions \"$prompt\""},
      {"codex < {promptFile}", "codex \"$prompt\""},
      {"opencode --prompt {promptFile}", "opencode --prompt \"$prompt\""},
      {"x {promptText} {prompt} {promptArg}", "x \"$prompt\" \"$prompt\" \"$prompt\""},
      {"aider --yes", "aider --yes"},
  };
  for (const auto& c : cases) {
    // The worktree path holds an apostrophe, so the expected cd shows the `'\''` escape inside
    // single quotes. The fixed frame records the shell's pid first, enters the worktree, reads the
    // prompt file into a variable, runs the command and writes `$?` to the exit file. There is no
    // `set -e`, so a failing command still reaches that last line.
    EXPECT_EQ(buildAgentScript("/w/it's here", "/h/.orvane/tasks/a1/a1.md", c.tmpl,
                               "/h/.orvane/tasks/a1/agent.exit", "/h/.orvane/tasks/a1/agent.pid"),
              std::string("#!/usr/bin/env bash\nset -uo pipefail\n"
                          "printf '%s\\n' \"$$\" > '/h/.orvane/tasks/a1/agent.pid'\n"
                          "cd '/w/it'\\''s here'\nprompt=$(cat '/h/.orvane/tasks/a1/a1.md')\n") +
                  c.line + "\nprintf '%s\\n' \"$?\" > '/h/.orvane/tasks/a1/agent.exit'\n")
        << c.tmpl;
  }
}

// The quoting holds against a real shell: a hostile path stays one word.
TEST(Prompt, QuotingSurvivesBash) {
  testing::TempDir dir;
  // The directory name mixes a space, a single quote, a command substitution, backticks and a
  // double quote. If any of these were evaluated, the `pwned` file checked at the end would exist.
  std::string odd = dir.path() + "/a b'$(touch pwned)`x`\"";
  // The mkdir line is escaped by hand for double quotes, so the directory exists before the script
  // changes into it.
  testing::sh("mkdir -p \"" + dir.path() + "/a b'\\$(touch pwned)\\`x\\`\\\"\"");
  std::string promptFile = dir.write("p.md", "the 'whole' prompt $HOME");
  // The template prints the prompt, then the working directory, then `$$`. One output string thus
  // shows the prompt arriving as a single word with `$HOME` unexpanded, the cd landing in the odd
  // path, and the shell's pid.
  std::string script = dir.write(
      "run.sh", buildAgentScript(odd, promptFile, "printf '%s|' {promptFile}; pwd; echo $$",
                                 odd + "/exit", odd + "/pid"));
  auto r = testing::sh("bash " + script);
  // The pid recorded is the launcher's own, which the agent's command runs in.
  const std::string pid = testing::slurp(odd + "/pid");
  ASSERT_FALSE(pid.empty());
  // `$HOME` stays literal because the prompt is read with `$(cat)` into a quoted variable and
  // never re-parsed by the shell.
  EXPECT_EQ(r.out, "the 'whole' prompt $HOME|" + odd + "\n" + pid);
  EXPECT_EQ(testing::slurp(odd + "/exit"), "0\n");
  // The agent's status is recorded, whatever the script's quoting.
  testing::sh("bash " + dir.write("run2.sh", buildAgentScript(odd, promptFile, "false",
                                                              odd + "/exit", odd + "/pid")),
              "", false);
  // `false` exits with 1, and the script still records that status because nothing stops it at the
  // failing command.
  EXPECT_EQ(testing::slurp(odd + "/exit"), "1\n");
  EXPECT_FALSE(std::ifstream(dir.path() + "/pwned").good());
}

}  // namespace
}  // namespace orvane::core
