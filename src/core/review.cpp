/*
 * Builds the review report for one active task and sends it to the project's UI as notices. run
 * first finds the task, then picks the base branch with baseBranchOf, and then asks reviewSections
 * for up to three sections of git output. Each section is a heading followed by either the output
 * or the error. run joins the sections with blank lines, and it always ends with the
 * approve/discard hint.
 */
#include "core/review.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "git/git.h"

namespace orvane::core {
namespace {

// Used when neither the task record nor a checkout gives a usable branch name.
constexpr const char* kFallbackBase = "main";

// Output that is only whitespace counts as nothing to show, so its section is left out.
bool blank(std::string_view text) { return trimSpace(text).empty(); }

// The branch the task's branch was made from. The record knows it; without
// one, the branch checked out where the command runs, unless that is the
// task's own branch (review run inside the worktree), which would compare
// the branch with itself and always look empty.
std::string baseBranchOf(const TrackedTask& task, const Deps& deps) {
  if (!task.baseBranch.empty()) return task.baseBranch;
  auto current = git::getCurrentBranch(deps.workDir);
  if (current && *current == task.branch) current = git::getCurrentBranch(deps.mainRepo);
  // An empty name, or a main checkout that is also on the task's branch, falls through to the
  // fallback.
  if (current && !current->empty() && *current != task.branch) return *current;
  return kFallbackBase;
}

std::vector<std::string> reviewSections(const std::string& worktree, const std::string& base) {
  std::vector<std::string> sections;

  // The three-dot form diffs HEAD against its merge base with `base`, so commits made on `base`
  // since then do not appear here.
  auto committed = git::gitArgv(worktree, {"diff", base + "...HEAD"});
  if (!committed) {
    sections.push_back("── Committed-diff lookup failed ──\n" + committed.error().message());
  } else if (!blank(*committed)) {
    sections.push_back(fmt::format("── Committed changes ({}...HEAD) ──\n{}", base, *committed));
  }

  auto uncommitted = git::gitArgv(worktree, {"diff"});
  if (!uncommitted) {
    sections.push_back("── Uncommitted-diff lookup failed ──\n" + uncommitted.error().message());
  } else if (!blank(*uncommitted)) {
    sections.push_back("── Uncommitted changes ──\n" + *uncommitted);
  }

  // Lists commits reachable from `base` but not from HEAD, that is, how far the base has moved on.
  auto advanced = git::gitArgv(worktree, {"log", "--oneline", "HEAD.." + base});
  if (!advanced) {
    sections.push_back(fmt::format("── Could not check whether {} advanced ──\n{}", base,
                                   advanced.error().message()));
  } else if (!blank(*advanced)) {
    sections.push_back(fmt::format(
        "── {0} has advanced since the branch was created ──\n{1}\n\nConsider rebasing before "
        "approving (git rebase {0} in the worktree).",
        base, *advanced));
  }
  return sections;
}

}  // namespace

Result<> Review::run(const std::string& taskID) {
  const Deps& deps = project_.deps();
  UI& ui = *deps.ui;
  auto task = project_.resolveActiveTask(ui, taskID);
  if (!task) {
    ui.notify("No active tasks to review", "warning");
    return {};
  }
  ui.notify(fmt::format("Review \"{}\"\nWorktree: {}\nBranch: {}", task->title, task->worktreePath,
                        task->branch),
            "info");

  auto sections = reviewSections(task->worktreePath, baseBranchOf(*task, deps));
  // Empty only when all three commands succeed with blank output, because every failure adds a
  // section.
  if (sections.empty()) {
    ui.notify("No changes to review yet — the branch is empty.", "info");
  } else {
    ui.notify(join(sections, "\n\n"), "info");
  }
  ui.notify(fmt::format("Use approve {0} to merge or discard {0} to reset.", task->taskID), "info");
  return {};
}

}  // namespace orvane::core
