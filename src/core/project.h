// One project as the engine sees it: its paths, what its operations share
// (runner, UI, logger, settings) and the table of tasks it tracks, with the
// resolution of "which task" that review, approve and discard start from.
// The operations themselves are classes of their own (dispatch.h, review.h,
// follow_up.h, chat_relay.h, approve.h, discard.h, clean.h, recovery.h) that
// borrow a Project. A command builds a Project for its one operation;
// the daemon keeps one per registered project.
// Thread-safety: the tracked table is guarded by an internal mutex, held for
// single table operations only, never across git or runner calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/model.h"
#include "base/debuglog.h"
#include "core/engine_ui.h"
#include "core/meta.h"
#include "runners/runner.h"

namespace orvane::core {

using RunnerFactory =
    std::function<Result<std::unique_ptr<runners::Runner>>(const std::string& kind)>;

struct Deps {
  std::string cwd;          // where the command was started
  std::string mainRepo;     // the main checkout; the backlog lives here
  std::string workDir;      // the checkout the command runs in
  std::string projectName;  // as a rule the base name of mainRepo
  std::string home;         // parent of .orvane
  std::unique_ptr<runners::Runner> runner;
  std::unique_ptr<UI> ui;
  Logger logger;
  std::string sync;             // "rebase", "merge" or empty
  RunnerFactory runnerFactory;  // may be empty
  // How long dispatch watches a new agent start (zero: not at all).
  std::chrono::milliseconds agentStartWatch{3000};
};

// Whether `handle` names a real pane, one there is something to close: not
// empty and not the placeholder "workspace:unknown".
bool namesAPane(std::string_view handle);

// Where dispatch put (or would put) a task: computed from its id and title.
struct TaskCoordinates {
  std::string branch;
  std::string worktreePath;
};

// The main repository's task branches, by task id. Read on the first lookup
// (one `git for-each-ref`, or the loader given) and reused after that, so a
// pass over many tasks costs at most one read: make one per pass (a later
// pass must not trust an old one). Not thread-safe.
class TaskBranchIndex {
 public:
  using Branches = std::map<std::string, std::string>;
  using Loader = std::function<std::shared_ptr<const Branches>()>;
  explicit TaskBranchIndex(std::string mainRepo);
  // Reads through `load` instead, e.g. a cache the caller keeps fresh.
  explicit TaskBranchIndex(Loader load) : load_(std::move(load)) {}
  // Whether a branch task/<taskID>[-...] exists. A git failure reads as no
  // branches at all.
  bool contains(const std::string& taskID);

 private:
  Loader load_;
  std::shared_ptr<const Branches> byID_;
};

class Project {
 public:
  // An empty logger discards; an empty workDir becomes mainRepo.
  explicit Project(Deps deps);
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const Deps& deps() const { return deps_; }
  // TODO.local.md when it exists in the main repository, else TODO.md.
  std::string tasksPath() const;
  TaskCoordinates coordinatesOf(const std::string& id, const std::string& title) const;

  // --- The tracked table, keyed by agent pane handle (project.cpp).
  // A copy of the table.
  std::map<std::string, TrackedTask> tracked() const;
  bool isTracked(const std::string& taskID) const;
  void track(const std::string& handle, TrackedTask task);
  // Adds all entries under one hold of the lock: no reader sees half of them.
  void trackAll(std::vector<std::pair<std::string, TrackedTask>> entries);
  void untrackHandle(const std::string& handle);
  // Drops every entry of the task, whatever pane it is under.
  void untrackTask(const std::string& taskID);

  // --- Which task (resolve.cpp).
  // The active task: by id, by the task branch checked out in cwd, by the
  // tracked table, or by the backlog's doing/review tasks that have a
  // footprint (asking `ui` to choose among several).
  std::optional<TrackedTask> resolveActiveTask(UI& ui, const std::string& id);
  std::optional<TrackedTask> resolveTaskByID(const std::string& id);
  std::optional<TrackedTask> findCurrentBranchTask();
  std::optional<TrackedTask> findActiveByStatus(UI& ui);
  // Fills empty agent fields and the base branch from the task's record.
  TrackedTask hydrateFromMeta(TrackedTask task) const;
  // The task is todo and its computed worktree is gone.
  bool isAlreadyReset(const std::string& id);

  // --- Footprints (footprint.cpp).
  // Whether orvane holds anything for the task: its record (meta.json), its
  // worktree directory, or a task branch with its id. A doing or review line
  // without any of them was never dispatched from here (the starter
  // backlog's format examples, a status typed by hand) and is not treated as
  // active work. Costs two stat calls; the branch is looked up, through
  // `branches`, only when both miss. Thread-safe as far as Project goes; the
  // index is the caller's.
  bool hasTaskFootprint(const backlog::Task& task, TaskBranchIndex& branches) const;
  // The same for one task alone (at most one git run).
  bool hasTaskFootprint(const backlog::Task& task) const;
  // An empty index of this project's task branches, for hasTaskFootprint.
  TaskBranchIndex taskBranchIndex() const { return TaskBranchIndex(deps_.mainRepo); }

  // --- Onboarding (onboarding.cpp): offers to write the starter backlog
  // into cwd when it has none.
  Result<bool> onboardIfMissing();

 private:
  Deps deps_;
  mutable std::mutex mu_;
  std::map<std::string, TrackedTask> tracked_;
};

}  // namespace orvane::core

namespace orvane::core {
struct Config;
// Writes the starter backlog into `dir` unless it has a backlog already.
Result<bool> ensureTasksFile(const std::string& dir);
// The starter backlog for a machine configuration.
Result<std::string> renderStarterTasks(const Config& config);
}  // namespace orvane::core
