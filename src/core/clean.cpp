// Clean: removes what finished tasks leave behind. Approve keeps a task's
// worktree and branch, and a task deleted from the backlog leaves its own;
// both are found from git and the worktree base directory. A worktree with
// uncommitted changes is never removed, nor is a branch whose task is not in
// the backlog while it holds commits its base branch lacks: a deleted or
// mistyped line, or another backlog file taking over, must not cost work.
#include "core/clean.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backlog/parser.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/errors.h"
#include "core/prompt.h"
#include "git/git.h"
#include "git/merge.h"
#include "git/worktree.h"

namespace orvane::core {
namespace {

struct DoneTaskRef {
  std::string id;
  std::string title;  // the backlog title, or the id when the task is gone
  std::string branch;
  std::string worktreePath;
};

// A branch whose task is gone from the backlog and whose work is not in its
// base branch, or not known to be.
struct KeptBranch {
  std::string branch;
  std::string worktreePath;
  std::string base;
  std::optional<int> unmerged;  // nothing when git could not compare
  std::string failure;          // why not, then
};

struct CleanPlan {
  std::vector<DoneTaskRef> remove;
  std::vector<KeptBranch> keep;
};

std::string canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(path, ec);
  return ec ? files::cleanPath(path) : c.string();
}

// What git and the base directory hold for a done task that the worktree
// pass did not see: its branch, its worktree, or a leftover directory.
std::optional<DoneTaskRef> resolveDoneRef(const backlog::Task& task, const std::string& baseDir,
                                          const std::map<std::string, std::string>& branches,
                                          const std::map<std::string, std::string>& worktrees) {
  std::string branch;
  std::string path;
  if (auto b = branches.find(task.id); b != branches.end()) {
    branch = b->second;
    if (auto w = worktrees.find(branch); w != worktrees.end()) path = w->second;
  }
  if (path.empty()) {
    for (const auto& name : git::listWorktreeDirs(baseDir)) {
      if (name == task.id || name.starts_with(task.id + "-")) {
        path = files::joinPath(baseDir, name);
        break;
      }
    }
  }
  if (branch.empty() && path.empty()) return std::nullopt;
  if (branch.empty()) branch = git::taskBranchName(task.id, task.title);
  if (path.empty()) path = files::joinPath(baseDir, task.id);
  return DoneTaskRef{task.id, task.title, branch, path};
}

// The branch an orphan's work would have been merged into: the one its
// record names, else the branch checked out in the main repository.
std::string orphanBase(const std::string& home, const std::string& mainRepo,
                       const std::string& id) {
  if (auto record = readTaskMeta(home, id); record && *record && !(*record)->baseBranch.empty()) {
    return (*record)->baseBranch;
  }
  return git::getCurrentBranch(mainRepo).value_or("main");
}

// Whether every commit of a branch whose task is gone is in its base; when
// not, or when git cannot tell, the branch is to be kept.
std::optional<KeptBranch> checkOrphan(const std::string& home, const std::string& mainRepo,
                                      const std::string& id, const std::string& branch,
                                      const std::string& path) {
  KeptBranch kept{.branch = branch, .worktreePath = path, .base = orphanBase(home, mainRepo, id)};
  auto count = git::countCommits(mainRepo, kept.base + ".." + branch);
  if (!count) {
    kept.failure = std::string(trimSpace(count.error().message()));
    return kept;
  }
  if (*count == 0) return std::nullopt;
  kept.unmerged = *count;
  return kept;
}

// Worktrees of done tasks and of task branches whose task is gone (these
// only when their base branch has all their commits), then leftovers of done
// tasks found by branch or directory name. The main checkout is never
// offered, even when it has a task branch checked out.
CleanPlan collectDoneTasks(const backlog::TaskFile& file, const std::string& home,
                           const std::string& mainRepo, const std::string& baseDir) {
  std::map<std::string, const backlog::Task*> byID;
  for (const auto& list : file.lists) {
    for (const auto& task : list.tasks) byID[task.id] = &task;
  }
  const auto branches = git::indexBranchesByTaskID(mainRepo);
  const auto worktrees = git::indexWorktreesByBranch(mainRepo);
  const std::string mainCheckout = canonical(mainRepo);

  CleanPlan plan;
  std::vector<DoneTaskRef>& refs = plan.remove;
  std::set<std::string> taken;
  for (const auto& [branch, path] : worktrees) {
    auto id = git::taskIDFromBranch(branch);
    if (!id || canonical(path) == mainCheckout) continue;
    auto known = byID.find(*id);
    if (known != byID.end() && known->second->status != backlog::Status::Done) continue;
    if (known == byID.end()) {
      if (auto kept = checkOrphan(home, mainRepo, *id, branch, path)) {
        plan.keep.push_back(std::move(*kept));
        taken.insert(*id);
        continue;
      }
    }
    refs.push_back({*id, known != byID.end() ? known->second->title : *id, branch, path});
    taken.insert(*id);
  }

  for (const auto& list : file.lists) {
    for (const auto& task : list.tasks) {
      if (task.status != backlog::Status::Done || task.id.empty() || taken.contains(task.id)) {
        continue;
      }
      auto ref = resolveDoneRef(task, baseDir, branches, worktrees);
      if (!ref || canonical(ref->worktreePath) == mainCheckout) continue;
      refs.push_back(std::move(*ref));
      taken.insert(task.id);
    }
  }
  return plan;
}

// Once per kept branch: why it stays and how to delete it by hand.
std::string keptWarning(const KeptBranch& kept, std::string_view backlogName) {
  std::string why =
      kept.unmerged
          ? fmt::format("it has {} commit(s) that {} does not contain", *kept.unmerged, kept.base)
          : fmt::format("its commits could not be compared with {} ({})", kept.base, kept.failure);
  return fmt::format(
      "Kept {}: its task is not in {} and {}. To delete it anyway: git worktree remove --force {} "
      "&& git branch -D {}",
      kept.branch, backlogName, why, shellWord(kept.worktreePath), shellWord(kept.branch));
}

std::string confirmMessage(const std::vector<DoneTaskRef>& refs) {
  std::vector<std::string> lines;
  lines.reserve(refs.size());
  for (const auto& ref : refs) lines.push_back(fmt::format("  - {} ({})", ref.title, ref.branch));
  return "The following worktrees and branches will be permanently deleted:\n" + join(lines, "\n");
}

}  // namespace

Result<> Clean::run() {
  const Deps& deps = project_.deps();
  auto file = backlog::parseTasks(project_.tasksPath());
  if (!file) return fail(file.error().wrap("parse tasks"));

  const CleanPlan plan = collectDoneTasks(*file, deps.home, deps.mainRepo,
                                          git::worktreeBaseDir(deps.mainRepo, deps.projectName));
  const auto& refs = plan.remove;
  UI& ui = *deps.ui;
  for (const auto& kept : plan.keep) {
    ui.notify(keptWarning(kept, files::baseName(project_.tasksPath())), "warning");
  }
  if (refs.empty()) {
    ui.notify("No completed task worktrees to clean up.", "info");
    return {};
  }
  auto yes =
      ui.confirm(fmt::format("Clean {} completed worktree(s)?", refs.size()), confirmMessage(refs));
  if (!yes) return fail(yes.error());
  if (!*yes) return {};

  // Registered worktrees: for these a failed status check means "unknown",
  // not "nothing there".
  std::set<std::string> registered;
  for (const auto& [branch, path] : git::indexWorktreesByBranch(deps.mainRepo)) {
    registered.insert(canonical(path));
  }

  int removed = 0;
  std::vector<std::string> issues;
  for (const auto& ref : refs) {
    auto dirty = git::hasUncommittedChanges(ref.worktreePath);
    if (dirty && *dirty) {
      issues.push_back(fmt::format("{}: worktree has uncommitted changes at {} — skipped",
                                   ref.title, ref.worktreePath));
      continue;
    }
    // A missing directory or a leftover git no longer knows is safe to
    // remove; a live worktree git cannot read might hold work.
    if (!dirty && files::exists(ref.worktreePath) &&
        registered.contains(canonical(ref.worktreePath))) {
      issues.push_back(
          fmt::format("{}: could not check for uncommitted changes at {} — skipped: {}", ref.title,
                      ref.worktreePath, dirty.error().message()));
      continue;
    }

    auto record = readTaskMeta(deps.home, ref.id);
    if (record && *record) {
      const std::string& handle = (*record)->agentHandle;
      if (namesAPane(handle) && deps.runner) {
        if (auto closed = deps.runner->closeAgent(handle);
            !closed && !errors::is(closed.error(), ErrAgentNotFound)) {
          deps.logger(
              fmt::format("clean: closeAgent({}) non-fatal: {}", handle, closed.error().message()));
          issues.push_back(
              fmt::format("{}: close session {}: {}", ref.title, handle, closed.error().message()));
        }
      }
      if (auto r = deleteTaskMeta(deps.home, ref.id); !r) {
        deps.logger(
            fmt::format("clean: deleteTaskMeta {} non-fatal: {}", ref.id, r.error().message()));
      }
    }
    // The daemon's long-lived table may still list a task approved by
    // another process; its worktree and record are going now.
    project_.untrackTask(ref.id);

    if (auto r = git::removeWorktree(deps.mainRepo, ref.worktreePath, ref.branch); !r) {
      issues.push_back(fmt::format("{}: {}", ref.title, r.error().message()));
    } else {
      ++removed;
    }
  }

  if (!issues.empty()) {
    ui.notify(fmt::format("Cleaned {}/{} worktrees. Errors:\n{}", removed, refs.size(),
                          join(issues, "\n")),
              "warning");
  } else {
    ui.notify(fmt::format("Cleaned {} completed worktree(s).", removed), "info");
  }
  return {};
}

}  // namespace orvane::core
