// Approve: squash-merge an active task's branch into the branch checked out
// in the work directory, mark the task done and commit both as one commit.
// It refuses while either side is dirty, and every failure after the merge
// started puts the work directory back as it was, the developer's uncommitted
// backlog edits included.
#include <fmt/format.h>

#include "backlog/parser.h"
#include "backlog/writer.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/errors.h"
#include "git/git.h"

namespace orvane::core {
namespace {

constexpr const char* kNoPane = "workspace:unknown";

std::string baseBranchOf(const TrackedTask& task, const std::string& dir) {
  if (!task.baseBranch.empty()) return task.baseBranch;
  return git::getCurrentBranch(dir).value_or("main");
}

bool isBacklogName(std::string_view path) {
  return path == paths::kTasksFile || path == paths::kLocalTasksFile;
}

// Paths with uncommitted changes in `dir`, untracked files included, apart
// from the backlog, whose edits approve carries into its commit.
std::vector<std::string> blockingDirtyPaths(const std::string& dir) {
  std::vector<std::string> out;
  auto status = git::gitArgv(dir, {"status", "--porcelain"});
  if (!status) return out;
  for (auto line : splitView(*status, '\n')) {
    if (line.size() <= 3) continue;
    auto path = trimSpace(line.substr(3));
    if (!path.empty() && !isBacklogName(path)) out.emplace_back(path);
  }
  return out;
}

bool gitSucceeds(const std::string& dir, const std::vector<std::string>& args) {
  return git::gitArgv(dir, args).has_value();
}

}  // namespace

Result<> Core::approve(const std::string& taskID) {
  UI& ui = *deps_.ui;
  auto task = resolveActiveTask(ui, taskID);
  if (!task) {
    ui.notify("No active tasks to approve", "warning");
    return fail(ErrTaskNotActive);
  }
  const std::string base = baseBranchOf(*task, deps_.mainRepo);
  auto yes = ui.confirm("Approve task?",
                        fmt::format("This will commit, merge \"{}\" into {}, and mark the task as "
                                    "done. The worktree and branch are preserved — run \"orvane "
                                    "clean\" to remove them after verifying.",
                                    task->branch, base));
  if (!yes) return fail(yes.error());
  if (!*yes) return {};

  ApproveOutcome outcome = approveTask(ui, *task);
  if (!outcome.ok) {
    ui.notify("Failed to approve: " + outcome.message, "error");
    return fail(outcome.message);
  }
  if (outcome.message.empty()) {
    ui.notify(fmt::format("\"{}\" approved and merged. Worktree preserved at {}", task->title,
                          task->worktreePath),
              "info");
  } else {
    ui.notify(fmt::format("\"{}\" merged. {}", task->title, outcome.message), "warning");
  }
  return {};
}

Core::ApproveOutcome Core::approveTask(UI& ui, const TrackedTask& task) {
  const std::string& work = deps_.workDir;
  if (auto bare = git::assertNotBareRepo(work); !bare) return {false, bare.error().message()};
  const std::string base = baseBranchOf(task, work);

  // Already approved: the backlog says done, or the branch adds nothing.
  bool done = false;
  if (auto file = backlog::parseTasks(tasksPath())) {
    for (const auto& list : file->lists) {
      for (const auto& t : list.tasks)
        done = done || (t.id == task.taskID && t.status == backlog::Status::Done);
    }
  }
  if (done || (!task.branch.empty() && !base.empty() &&
               gitSucceeds(deps_.mainRepo, {"diff", "--quiet", base, task.branch, "--", ".",
                                            ":(exclude)TODO.md", ":(exclude)TODO.local.md"}))) {
    return {true, "already approved — task is done or branch already merged, no merge performed"};
  }

  auto worktreeStatus = git::gitArgv(task.worktreePath, {"status", "--short"});
  if (worktreeStatus && !trimSpace(*worktreeStatus).empty()) {
    return {false, fmt::format("Worktree has uncommitted changes. Commit them in {} before "
                               "marking for review or approving.",
                               task.worktreePath)};
  }
  if (auto blocking = blockingDirtyPaths(work); !blocking.empty()) {
    std::vector<std::string> lines;
    for (const auto& p : blocking) lines.push_back("  " + p);
    return {false, fmt::format("Main has uncommitted changes. Commit or stash them in {} before "
                               "approving:\n{}",
                               work, join(lines, "\n"))};
  }

  const std::string headBefore = git::gitArgv(work, {"rev-parse", "HEAD"}).value_or("");
  git::maybeFixCoreBare(work);

  // Bring the branch up to date with its base, in the task's worktree.
  auto behind = git::gitArgv(task.worktreePath, {"rev-list", "--count", "HEAD.." + base});
  if (behind && trimSpace(*behind) != "0") {
    ui.notify(fmt::format("{} has {} new commit(s). Rebasing branch...", base, trimSpace(*behind)),
              "info");
    if (!git::gitArgv(task.worktreePath, {"rebase", base})) {
      (void)git::gitArgv(task.worktreePath, {"rebase", "--abort"});
      return {false, fmt::format("Rebase failed — the branch conflicts with {}. Resolve manually "
                                 "in the worktree at {} then retry approve.",
                                 base, task.worktreePath)};
    }
  }

  // The developer's backlog as it is now, uncommitted edits included.
  const std::string backlogName = paths::resolveTasksFilename(work);
  const std::string backlogPath = files::joinPath(work, backlogName);
  std::optional<std::string> saved;
  if (auto bytes = files::readFile(backlogPath)) saved = std::move(*bytes);
  auto writeSaved = [&]() -> Result<> {
    return saved ? files::atomicWrite(backlogPath, *saved) : Result<>{};
  };
  auto restore = [&] {
    (void)git::gitArgv(work, {"reset", "--hard", "HEAD"});
    if (auto w = writeSaved(); !w) {
      ui.notify(fmt::format("Could not restore your uncommitted {} edits after aborting: {}. "
                            "Check 'git reflog' to recover.",
                            backlogName, w.error().message()),
                "warning");
    }
  };

  ui.notify(fmt::format("Merging \"{}\" into {}...", task.branch, base), "info");
  auto merged =
      git::gitArgv(work, {"merge", task.branch, "--squash", "--allow-unrelated-histories"});
  if (!merged) {
    auto conflicts = git::gitArgv(work, {"diff", "--name-only", "--diff-filter=U"});
    std::vector<std::string> files =
        conflicts ? git::splitNonEmpty(*conflicts) : std::vector<std::string>{};
    restore();
    if (!files.empty()) {
      std::vector<std::string> lines;
      for (const auto& f : files) lines.push_back("  - " + f);
      return {false,
              "Merge conflicts detected. Resolve manually before approving.\nConflicting "
              "files:\n" +
                  join(lines, "\n")};
    }
    return {false,
            "Merge failed and produced no conflict markers. Main was left untouched. Git "
            "error: " +
                merged.error().message()};
  }

  // Nothing the branch added may have gone missing on the way: a file is
  // missing when it is not in the index but exists on the branch. One
  // batched cat-file answers both questions for every file.
  std::vector<std::string> missing;
  if (auto changed = git::gitArgv(work, {"diff", "--name-only", base + "..." + task.branch})) {
    std::vector<std::string> files = git::splitNonEmpty(*changed);
    std::string queries;
    for (const auto& file : files) queries += ":" + file + "\n" + task.branch + ":" + file + "\n";
    auto answers = files.empty() ? Result<std::string>(std::string())
                                 : git::gitArgvInput(work, {"cat-file", "--batch-check"}, queries);
    auto lines = answers ? splitView(*answers, '\n') : std::vector<std::string_view>{};
    auto found = [&](size_t i) { return i < lines.size() && !lines[i].ends_with(" missing"); };
    for (size_t i = 0; i < files.size() && answers; ++i) {
      if (!found(2 * i) && found(2 * i + 1)) missing.push_back(files[i]);
    }
  }
  if (!missing.empty()) {
    restore();
    return {false, fmt::format("Merge verification failed before commit: {} file(s) from the "
                               "branch are missing in the staged merge result: {}. Main was left "
                               "untouched. Investigate the branch at {} before retrying.",
                               missing.size(), join(missing, ", "), task.worktreePath)};
  }

  if (auto w = writeSaved(); !w) return {false, "restore TODO.md: " + w.error().message()};
  ui.notify("Marking task as done...", "info");
  if (auto m = backlog::markTaskDone(backlogPath, task.lineNumber, task.agentID, base); !m) {
    return {false, "mark task done: " + m.error().message()};
  }
  if (auto a = git::gitArgv(work, {"add", "-A"}); !a)
    return {false, "git add: " + a.error().message()};
  if (auto c = git::gitArgv(work, {"commit", "--no-verify", "-m",
                                   fmt::format("[{}] feat: {}", task.taskID, task.title)});
      !c) {
    return {false, "commit: " + c.error().message()};
  }
  const std::string headAfter = git::gitArgv(work, {"rev-parse", "HEAD"}).value_or("");
  if (headAfter == headBefore) return {false, "Merge had no effect. HEAD unchanged: " + headAfter};

  // Approved from a linked worktree: the board reads the main checkout's backlog.
  const std::string mainBacklog = tasksPath();
  if (mainBacklog != backlogPath) {
    if (auto m = backlog::markTaskDone(mainBacklog, task.lineNumber, task.agentID, base); !m) {
      ui.notify(
          fmt::format("task done on branch, but board mirror failed: {}", m.error().message()),
          "warning");
    }
  }
  dropTracked(ui, task);
  return {true, ""};
}

void Core::dropTracked(UI& ui, const TrackedTask& task) {
  {
    std::lock_guard lock(mu_);
    tracked_.erase(task.agentHandle);
  }
  if (!task.agentHandle.empty() && task.agentHandle != kNoPane && deps_.runner) {
    auto closed = deps_.runner->closeAgent(task.agentHandle);
    if (!closed && !errors::is(closed.error(), ErrAgentNotFound)) {
      deps_.logger(fmt::format("approve: closeAgent({}) non-fatal: {}", task.agentHandle,
                               closed.error().message()));
      ui.notify(fmt::format("Couldn't close agent session {}: {}. /orvane-clean will retry.",
                            task.agentHandle, closed.error().message()),
                "warning");
      return;
    }
  }
  if (auto d = deleteTaskMeta(deps_.home, task.taskID); !d) {
    deps_.logger(fmt::format("approve: deleteTaskMeta({}): {}", task.taskID, d.error().message()));
  }
}

}  // namespace orvane::core
