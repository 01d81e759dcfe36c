/*
 * Squash-merges an active task's branch into the work directory's checked-out branch, after a user
 * confirmation. approveTask works in a fixed order: refuse a bare repository, return a note if the
 * work is already approved, refuse dirty checkouts, record HEAD, then rebase the branch onto its
 * base. It then saves the backlog bytes, merges with a check for dropped files, writes the saved
 * backlog back, marks the task done and commits everything as one commit. SavedBacklog is the
 * shared state that lets any merge failure reset the work directory and restore the developer's
 * uncommitted backlog edits. Only after a successful commit is the done mark mirrored to the main
 * checkout's backlog and the task's pane and record dropped.
 */
#include "core/approve.h"

#include <fmt/format.h>

#include <optional>

#include "backlog/parser.h"
#include "backlog/writer.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/errors.h"
#include "git/git.h"
#include "git/merge.h"

namespace orvane::core {
namespace {

std::string baseBranchOf(const TrackedTask& task, const std::string& dir) {
  // The task's recorded base wins. Otherwise the directory's current branch is used, and "main"
  // when that lookup yields nothing.
  if (!task.baseBranch.empty()) return task.baseBranch;
  return git::getCurrentBranch(dir).value_or("main");
}

bool isBacklogName(std::string_view path) {
  // This is an exact comparison with the two backlog names, so a changed path with a directory in
  // front of them does not match.
  return path == paths::kTasksFile || path == paths::kLocalTasksFile;
}

// Each item gets the bullet in front and the lines are joined without a trailing newline, e.g.
// {"a","b"} with "  " gives "  a\n  b".
std::string bulleted(const std::vector<std::string>& items, std::string_view bullet) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const auto& item : items) lines.push_back(std::string(bullet) + item);
  return join(lines, "\n");
}

// Already approved: the backlog says done, or the branch adds nothing.
bool alreadyApproved(const std::string& backlogPath, const std::string& mainRepo,
                     const TrackedTask& task, const std::string& base) {
  // A backlog that fails to parse skips this check and falls through to the branch comparison.
  if (auto file = backlog::parseTasks(backlogPath)) {
    for (const auto& list : file->lists) {
      for (const auto& t : list.tasks) {
        if (t.id == task.taskID && t.status == backlog::Status::Done) return true;
      }
    }
  }
  // When the branch or the base is unnamed, this is false; otherwise git::sameContent decides,
  // given both backlog names.
  return !task.branch.empty() && !base.empty() &&
         git::sameContent(mainRepo, base, task.branch, {paths::kTasksFile, paths::kLocalTasksFile});
}

// Both sides clean, apart from the backlog, whose edits approve carries
// into its commit.
Result<> checkClean(const TrackedTask& task, const std::string& work) {
  // Only a definite "dirty" refuses; if the check itself fails, the worktree counts as clean.
  if (auto dirty = git::hasUncommittedChanges(task.worktreePath); dirty && *dirty) {
    return fail(
        fmt::format("Worktree has uncommitted changes. Commit them in {} before "
                    "marking for review or approving.",
                    task.worktreePath));
  }
  std::vector<std::string> blocking = git::changedPaths(work);
  // Backlog edits in the work directory do not block, because SavedBacklog carries them into the
  // approval commit.
  std::erase_if(blocking, [](const std::string& path) { return isBacklogName(path); });
  if (blocking.empty()) return {};
  return fail(
      fmt::format("Main has uncommitted changes. Commit or stash them in {} before "
                  "approving:\n{}",
                  work, bulleted(blocking, "  ")));
}

// Brings the branch up to date with its base, in the task's worktree.
Result<> catchUpWithBase(UI& ui, const TrackedTask& task, const std::string& base) {
  // "HEAD..base" counts commits on the base that the branch lacks; a failed count is treated like
  // zero and nothing is rebased.
  auto behind = git::countCommits(task.worktreePath, "HEAD.." + base);
  if (!behind || *behind == 0) return {};
  ui.notify(fmt::format("{} has {} new commit(s). Rebasing branch...", base, *behind), "info");
  if (git::rebaseOnto(task.worktreePath, base)) return {};
  return fail(
      fmt::format("Rebase failed — the branch conflicts with {}. Resolve manually "
                  "in the worktree at {} then retry approve.",
                  base, task.worktreePath));
}

// The developer's backlog as it was before the merge, uncommitted edits
// included, to be written back over whatever the merge made of it.
class SavedBacklog {
 public:
  // name_ is declared before path_, so it is already set when path_ is built from it; swapping the
  // fields would join an empty name.
  explicit SavedBacklog(const std::string& work)
      : name_(paths::resolveTasksFilename(work)), path_(files::joinPath(work, name_)) {
    // If the file cannot be read, bytes_ stays empty and writeBack becomes a no-op.
    if (auto bytes = files::readFile(path_)) bytes_ = std::move(*bytes);
  }
  const std::string& path() const { return path_; }
  Result<> writeBack() const { return bytes_ ? files::atomicWrite(path_, *bytes_) : Result<>{}; }
  // Undoes the merge in `work`, the saved backlog included.
  void restore(UI& ui, const std::string& work) const {
    (void)git::resetHard(work);
    // A failed write-back only warns, because the merge is already undone by then.
    if (auto w = writeBack(); !w) {
      ui.notify(fmt::format("Could not restore your uncommitted {} edits after aborting: {}. "
                            "Check 'git reflog' to recover.",
                            name_, w.error().message()),
                "warning");
    }
  }

 private:
  std::string name_;
  std::string path_;
  std::optional<std::string> bytes_;
};

// The squash merge, checked before anything is committed: nothing the
// branch added may have gone missing on the way. Any failure restores.
Result<> mergeVerified(UI& ui, const TrackedTask& task, const std::string& base,
                       const std::string& work, const SavedBacklog& saved) {
  ui.notify(fmt::format("Merging \"{}\" into {}...", task.branch, base), "info");
  // Conflicted paths must be read before restore, because the hard reset clears them.
  if (auto merged = git::squashMerge(work, task.branch); !merged) {
    std::vector<std::string> conflicts = git::conflictedPaths(work);
    saved.restore(ui, work);
    if (!conflicts.empty()) {
      return fail(
          "Merge conflicts detected. Resolve manually before approving.\nConflicting "
          "files:\n" +
          bulleted(conflicts, "  - "));
    }
    return fail(
        "Merge failed and produced no conflict markers. Main was left untouched. Git error: " +
        merged.error().message());
  }
  // Any file the branch had that is absent from the staged result undoes the merge before anything
  // is committed.
  std::vector<std::string> missing = git::missingFromIndex(work, base, task.branch);
  if (missing.empty()) return {};
  saved.restore(ui, work);
  return fail(
      fmt::format("Merge verification failed before commit: {} file(s) from the "
                  "branch are missing in the staged merge result: {}. Main was left "
                  "untouched. Investigate the branch at {} before retrying.",
                  missing.size(), join(missing, ", "), task.worktreePath));
}

}  // namespace

Result<> Approve::run(const std::string& taskID) {
  UI& ui = *project_.deps().ui;
  // No active task under this id: a warning notice and ErrTaskNotActive.
  auto task = project_.resolveActiveTask(ui, taskID);
  if (!task) {
    ui.notify("No active tasks to approve", "warning");
    return fail(ErrTaskNotActive);
  }
  // This base, from the main repository, is used only in the confirmation text; approveTask works
  // it out again from the work directory.
  const std::string base = baseBranchOf(*task, project_.deps().mainRepo);
  auto yes = ui.confirm("Approve task?",
                        fmt::format("This will commit, merge \"{}\" into {}, and mark the task as "
                                    "done. The worktree and branch are preserved — run \"orvane "
                                    "clean\" to remove them after verifying.",
                                    task->branch, base));
  // A failed prompt passes its error on. A "no" returns success with nothing done, which the
  // declined case relies on.
  if (!yes) return fail(yes.error());
  if (!*yes) return {};

  auto note = approveTask(ui, *task);
  if (!note) {
    ui.notify("Failed to approve: " + note.error().message(), "error");
    // The failure comes back as a new error built from the message text alone.
    return fail(note.error().message());
  }
  // An empty note means a real merge; any note, such as the already-approved one, is reported as a
  // warning.
  if (note->empty()) {
    ui.notify(fmt::format("\"{}\" approved and merged. Worktree preserved at {}", task->title,
                          task->worktreePath),
              "info");
  } else {
    ui.notify(fmt::format("\"{}\" merged. {}", task->title, *note), "warning");
  }
  return {};
}

Result<std::string> Approve::approveTask(UI& ui, const TrackedTask& task) {
  const std::string& work = project_.deps().workDir;
  if (auto bare = git::assertNotBareRepo(work); !bare) return fail(bare.error().message());
  const std::string base = baseBranchOf(task, work);
  // Already approved returns a note, not an error, and touches neither the repository nor the task
  // record.
  if (alreadyApproved(project_.tasksPath(), project_.deps().mainRepo, task, base)) {
    return std::string(
        "already approved — task is done or branch already merged, no merge "
        "performed");
  }
  if (auto clean = checkClean(task, work); !clean) return fail(clean.error());

  // This is taken before any rebase or merge, so the check at the end can tell whether the commit
  // changed anything.
  const std::string headBefore = git::headCommit(work);
  git::maybeFixCoreBare(work);
  if (auto caught = catchUpWithBase(ui, task, base); !caught) return fail(caught.error());

  // The backlog is saved after the refusals and the rebase but before the merge, so it still holds
  // the developer's uncommitted edits.
  const SavedBacklog saved(work);
  if (auto merged = mergeVerified(ui, task, base, work, saved); !merged) {
    return fail(merged.error());
  }
  // The saved backlog replaces whatever the squash merge produced; the done mark is then applied
  // on top of the developer's version.
  if (auto w = saved.writeBack(); !w) return fail("restore TODO.md: " + w.error().message());
  ui.notify("Marking task as done...", "info");
  // The row becomes done with the agent id and base recorded, e.g. "agent:fake branch:main" in the
  // tests.
  if (auto m = backlog::markTaskDone(saved.path(), task.lineNumber, task.agentID, base); !m) {
    return fail("mark task done: " + m.error().message());
  }
  // Everything staged and unstaged, the backlog included, goes into one commit titled "[<task id>]
  // feat: <title>".
  if (auto c = git::commitAll(work, fmt::format("[{}] feat: {}", task.taskID, task.title)); !c) {
    return fail(c.error());
  }
  const std::string headAfter = git::headCommit(work);
  if (headAfter == headBefore) return fail("Merge had no effect. HEAD unchanged: " + headAfter);

  // Approved from a linked worktree: the board reads the main checkout's backlog.
  const std::string mainBacklog = project_.tasksPath();
  // The paths differ only when the work directory is not the main checkout. The main backlog is
  // then marked too, and a failure there only warns, because the commit already stands.
  if (mainBacklog != saved.path()) {
    if (auto m = backlog::markTaskDone(mainBacklog, task.lineNumber, task.agentID, base); !m) {
      ui.notify(
          fmt::format("task done on branch, but board mirror failed: {}", m.error().message()),
          "warning");
    }
  }
  dropTracked(ui, task);
  return std::string();
}

void Approve::dropTracked(UI& ui, const TrackedTask& task) {
  const Deps& deps = project_.deps();
  // The handle is untracked before the close is tried, so the project forgets it even when the
  // pane will not close.
  project_.untrackHandle(task.agentHandle);
  if (namesAPane(task.agentHandle) && deps.runner) {
    auto closed = deps.runner->closeAgent(task.agentHandle);
    // A pane that is already gone counts as closed. Any other failure returns early and keeps the
    // task's record, so a later clean can retry.
    if (!closed && !errors::is(closed.error(), ErrAgentNotFound)) {
      deps.logger(fmt::format("approve: closeAgent({}) non-fatal: {}", task.agentHandle,
                              closed.error().message()));
      ui.notify(fmt::format("Couldn't close agent session {}: {}. /orvane-clean will retry.",
                            task.agentHandle, closed.error().message()),
                "warning");
      return;
    }
  }
  // A record that cannot be deleted is only logged; the approval has already succeeded.
  if (auto d = deleteTaskMeta(deps.home, task.taskID); !d) {
    deps.logger(fmt::format("approve: deleteTaskMeta({}): {}", task.taskID, d.error().message()));
  }
}

}  // namespace orvane::core
