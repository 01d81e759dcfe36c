/*
 * Builds what a dispatched agent receives: the prompt text and a bash launcher script. The prelude
 * is either the built-in guardrails or the home's prelude.md, as loadPrelude decides. buildPrompt
 * appends the task fields, the worktree and branch, and finishing steps whose first step depends
 * on the sync mode. The quoting helpers turn paths into single shell words for the launcher.
 */
#include "core/prompt.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"

namespace orvane::core {
namespace {

// The text ends with a rule and a blank line, so the task text that follows starts in a section of
// its own.
constexpr std::string_view kGuardrails = R"(# Task Worker Guardrails

You are executing a single task from an orvane task board. You work in an
isolated git worktree on a branch of your own; your changes reach the main
branch only after the developer has reviewed and approved them.

## Before you start

- Read `CLAUDE.md` (or the project's equivalent context document) in the
  project root.
- Understand the task description completely before writing any code.

## Rules

- **Commit your work** (`git add`, `git commit`) before marking the task ready
  for review. Let the project's pre-commit hooks run and fix what they report;
  never skip them with `--no-verify`. Approval needs a clean worktree and
  squash-merges your commits.
- **Stay on the dispatched branch.** Do not switch branches, create new ones,
  rebase onto or merge other branches unless this prompt tells you to.
- **Do not modify `TODO.md` or `TODO.local.md` inside the worktree.** The
  board's backlog belongs to the orchestrator. When this prompt asks you to
  mark the task `[?]`, edit only the main repository's file, outside the
  worktree.
- **Do not push** to any remote.
- **Run the project's check command** (for example `make check`,
  `npm run lint`, `npm test`) before signalling that you are done, and fix
  what it reports.
- **Stay focused** on the assigned task: no unrelated fixes, refactoring or
  growth of scope.

## When you are done

1. Commit, fixing any hook errors first.
2. Then, if this prompt says so, mark the task `[?]` in the main project's
   `TODO.md` - only once the worktree is clean. The orchestrator then receives
   the review command automatically.

---

)";

// The search resumes after the inserted text, so text inside a replacement is not matched again.
// For example, "{promptArg}" inserted for "{prompt}" is not re-expanded.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  return text;
}

}  // namespace

std::string_view builtinPrelude() { return kGuardrails; }

std::string loadPrelude(const std::string& home) {
  auto custom = files::readFile(files::joinPath(paths::orvaneDirOf(home), "prelude.md"));
  // A readable but empty prelude.md yields an empty prelude, which buildPrompt then leaves out
  // entirely.
  return custom ? *custom : std::string(kGuardrails);
}

std::string buildPrompt(const PromptInput& in) {
  std::string out;
  if (!in.prelude.empty()) {
    out += in.prelude;
    // A final newline keeps the prelude's last line apart from the fixed heading that follows.
    // Here `out` is non-empty, so back() is valid.
    if (out.back() != '\n') out += '\n';
  }
  out += "Implement the following task for the project:\n\n";
  out += fmt::format("List: {}\nTask: {}\nPriority: {}\n", in.listName, in.title, in.priority);
  // An empty description still leaves one blank line, so the next block keeps its spacing.
  out += in.description.empty() ? "\n" : fmt::format("Description: {}\n\n", in.description);
  if (!in.listInstructions.empty())
    out += fmt::format("List instructions: {}\n\n", in.listInstructions);
  out += fmt::format("You are working in a git worktree at: {}\nBranch: {}\n\n", in.worktreePath,
                     in.branch);
  out +=
      "FIRST STEP: This is a fresh worktree. Install project dependencies before doing anything "
      "else.\n\n";
  out += "LAST STEP — do both, in this order:\n";
  // With no base branch recorded, "main" is used in the rebase instructions.
  const std::string base = in.baseBranch.empty() ? "main" : in.baseBranch;
  // Only "merge" skips the rebase step; "rebase" and an empty sync both get the rebase
  // instructions.
  if (in.sync == "merge") {
    out += fmt::format(
        "1. Skip rebasing onto {} — the orchestrator squash-merges your branch's net "
        "diff, so a diverged base is fine. Just commit your work and proceed to "
        "step 2.\n",
        base);
  } else {
    out += fmt::format(
        "1. From inside the worktree, run `git rebase {}`. If clean, stay on the "
        "rebased commit. If a conflict isn't mechanical, `git rebase --abort` and "
        "add a `rebase needed: conflicts in <files>` line to your final commit "
        "message so the orchestrator can take over.\n",
        base);
  }
  out += "2. Mark the task ready for review: edit the main project TODO.md at:\n";
  out += fmt::format("     {}\n", in.tasksPath);
  out += fmt::format(
      "   Change the task checkbox from `[~]` to `[?]` on the line containing "
      "`<!-- id:{} -->`.\n\n",
      in.taskID);
  out += fmt::format(
      "The orchestrator watches the TODO.md file. When it sees the task reach "
      "`[?]`, it will automatically receive `/orvane-review {}` in its REPL (via "
      "the router).\n",
      in.taskID);
  return out;
}

// Each single quote closes the quoting, adds an escaped quote and reopens it, so "it's" becomes
// 'it'\''s' and empty text becomes ''.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string shellWord(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@%+,").find(c) != std::string_view::npos;
  };
  // Empty text is quoted to '' so that it still counts as one word; "a b" becomes 'a b'.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  return shellQuote(text);
}

std::string buildAgentScript(const std::string& worktreePath, const std::string& promptFile,
                             std::string_view commandTemplate, const std::string& exitFile,
                             const std::string& pidFile) {
  std::string command(commandTemplate);
  // "< {promptFile}" is replaced before "{promptFile}" so that the redirection symbol goes too.
  // "agent < {promptFile}" thus becomes agent "$prompt" rather than a redirection from a file
  // named by the prompt text.
  for (std::string_view placeholder :
       {"< {promptFile}", "{promptFile}", "{promptText}", "{prompt}"}) {
    command = replaceAll(std::move(command), placeholder, "{promptArg}");
  }
  // All forms end up as the one double-quoted variable, so the prompt reaches the command as a
  // single argument. For example, "claude -p {prompt}" becomes claude -p "$prompt".
  command = replaceAll(std::move(command), "{promptArg}", "\"$prompt\"");
  // The command is passed as a format argument, so braces inside it are not read as format fields.
  // $$ is the script's own pid. Without set -e, a failing command still reaches the line that
  // writes $?, its exit status.
  return fmt::format(
      "#!/usr/bin/env bash\nset -uo pipefail\nprintf '%s\\n' \"$$\" > {}\ncd {}\nprompt=$(cat "
      "{})\n{}\nprintf '%s\\n' \"$?\" > {}\n",
      shellQuote(pidFile), shellQuote(worktreePath), shellQuote(promptFile), command,
      shellQuote(exitFile));
}

}  // namespace orvane::core
