// The task lifecycle engine of one project. A command builds a fresh Core
// for the one operation it runs; the daemon keeps one per registered project.
// Thread-safety: the tracked table is guarded by an internal mutex, held for
// single map operations only, never across git or runner calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backlog/model.h"
#include "base/debuglog.h"
#include "core/meta.h"
#include "core/orchestrator.h"
#include "core/ui.h"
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

struct DispatchAction {
  std::string taskID;
  std::string agentID;                 // an agent of the backlog's agents: list
  std::string agentCommand;            // replaces the agent's command; empty from the command line
  std::string orchestratorRunnerKind;  // both set or both empty
  std::string orchestratorHandle;
};

struct FollowUpAction {
  std::string taskID;
  std::string message;
  std::string orchestratorRunnerKind;  // both set or both empty
  std::string orchestratorHandle;
};

// What a dispatch that went through has to tell the developer.
struct DispatchReport {
  std::vector<std::string> warnings;  // e.g. the agent waits on a dialog
};

// The narrow views the commands hold of the engine.
class LogsReader {
 public:
  virtual ~LogsReader() = default;
  virtual std::string readLogs(int lines) const = 0;
};
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<DispatchReport> dispatch(const DispatchAction& action) = 0;
};
class FollowUpper {
 public:
  virtual ~FollowUpper() = default;
  virtual Result<> followUp(const FollowUpAction& action) = 0;
};
class Reviewer {
 public:
  virtual ~Reviewer() = default;
  virtual Result<> review(const std::string& taskID) = 0;
};
class Discarder {
 public:
  virtual ~Discarder() = default;
  virtual Result<> discard(const std::string& taskID) = 0;
};
class Cleaner {
 public:
  virtual ~Cleaner() = default;
  virtual Result<> clean() = 0;
};
class Approver {
 public:
  virtual ~Approver() = default;
  virtual Result<> approve(const std::string& taskID) = 0;
};
class WatchExecutor {
 public:
  virtual ~WatchExecutor() = default;
  virtual Result<> routeBoardAction(const OrchestratorHost& host,
                                    const BoardActionRequest& request) = 0;
  virtual Result<> routeNotify(const OrchestratorHost& host, const std::string& taskID,
                               const std::string& message) = 0;
  // Whether the pane `host` still exists: none when the runner cannot tell.
  virtual std::optional<bool> paneExists(const OrchestratorHost& /*host*/) { return std::nullopt; }
  // Once `stop` answers true, no further text is typed (a waiting send gives
  // up with ErrTypingStopped): the router uses it for its stop signal.
  virtual void setTypingStop(std::function<bool()> /*stop*/) {}
};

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

class Core final : public LogsReader,
                   public Dispatcher,
                   public FollowUpper,
                   public WatchExecutor,
                   public Reviewer,
                   public Discarder,
                   public Cleaner,
                   public Approver {
 public:
  // An empty logger discards; an empty workDir becomes mainRepo.
  explicit Core(Deps deps);

  std::string readLogs(int lines) const override;

  // --- Dispatch (dispatch.cpp): a todo task to a running agent in its own
  // worktree and pane; everything after the worktree is rolled back on failure.
  Result<DispatchReport> dispatch(const DispatchAction& action) override;

  // --- Review, discard, clean (review.cpp, discard.cpp, clean.cpp)
  // Shows an active task's committed and uncommitted diff and whether its
  // base moved on; changes nothing.
  Result<> review(const std::string& taskID) override;
  // Throws an active task's work away and resets it to todo.
  Result<> discard(const std::string& taskID) override;
  // Removes the worktrees and branches left by done tasks and by task
  // branches whose task is gone from the backlog, when the base branch holds
  // all their commits; others are kept with a warning naming the command that
  // would delete them.
  Result<> clean() override;

  // --- Approve (approve.cpp): squash-merges the task's branch into the
  // current branch, verifies it, commits and marks the task done.
  Result<> approve(const std::string& taskID) override;

  // --- Messaging (messaging.cpp)
  Result<> followUp(const FollowUpAction& action) override;
  Result<> routeBoardAction(const OrchestratorHost& host,
                            const BoardActionRequest& request) override;
  Result<> routeNotify(const OrchestratorHost& host, const std::string& taskID,
                       const std::string& message) override;
  std::optional<bool> paneExists(const OrchestratorHost& host) override;
  void setTypingStop(std::function<bool()> stop) override { typingStop_ = std::move(stop); }

  // --- Resolution, recovery, onboarding (resolve.cpp, recover.cpp, onboarding.cpp)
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
  TaskCoordinates coordinatesOf(const std::string& id, const std::string& title) const;
  // Whether orvane holds anything for the task: its record (meta.json), its
  // worktree directory, or a task branch with its id. A doing or review line
  // without any of them was never dispatched from here (the starter
  // backlog's format examples, a status typed by hand) and is not treated as
  // active work. Costs two stat calls; the branch is looked up, through
  // `branches`, only when both miss. Thread-safe as far as Core goes; the
  // index is the caller's.
  bool hasTaskFootprint(const backlog::Task& task, TaskBranchIndex& branches) const;
  // The same for one task alone (at most one git run).
  bool hasTaskFootprint(const backlog::Task& task) const;
  // An empty index of this project's task branches, for hasTaskFootprint.
  TaskBranchIndex taskBranchIndex() const { return TaskBranchIndex(deps_.mainRepo); }
  // Fills the tracked table from the backlog's doing/review tasks that have a
  // footprint and whose worktree exists; returns how many.
  Result<int> recoverTrackedTasks();
  // Offers to write the starter backlog into cwd when it has none.
  Result<bool> onboardIfMissing();
  // A copy of the tracked table, keyed by agent pane handle.
  std::map<std::string, TrackedTask> tracked() const;
  // TODO.local.md when it exists in the main repository, else TODO.md.
  std::string tasksPath() const;
  // Core starts no background work; nothing to release.
  void shutdown() {}

  const Deps& deps() const { return deps_; }

 private:
  struct DispatchPlan;
  Result<DispatchReport> dispatchTask(const DispatchAction& action);
  Result<DispatchPlan> resolveDispatchPlan(const DispatchAction& action);
  Result<DispatchReport> runDispatchSteps(const DispatchAction& action, const DispatchPlan& plan);
  // Watches the agent's first seconds: a warning for one that waits on a
  // dialog, a rollback and an error for one that quit without any work.
  Result<DispatchReport> watchStart(const TrackedTask& task, const std::string& launcher);
  bool agentLeftWork(const TrackedTask& task) const;
  void rollbackDispatch(const TrackedTask& task);
  Result<std::string> writeAgentScript(const DispatchPlan& plan, const TrackedTask& task);
  bool isTaskAlreadyActive(const std::string& taskID) const;
  struct ApproveOutcome {
    bool ok = false;
    std::string message;  // a note on success, the reason on failure
  };
  ApproveOutcome approveTask(UI& ui, const TrackedTask& task);
  void dropTracked(UI& ui, const TrackedTask& task);
  // Always completes; returns "" or "Discarded but warnings: ...".
  std::string discardTask(const TrackedTask& task);
  // The runner for the orchestrator's multiplexer (the factory's, else ours).
  Result<runners::Runner*> orchestratorRunner(const std::string& kind,
                                              std::unique_ptr<runners::Runner>& holder);
  Result<> sendToOrchestrator(const OrchestratorHost& host, const std::string& taskID,
                              const std::string& direction, const std::string& body);
  // Whether the task's agent still runs in its pane (the launcher's record,
  // else the runner's look at the pane); true when neither can tell.
  bool agentStillRuns(const TrackedTask& task);

  Deps deps_;
  std::function<bool()> typingStop_;  // empty: never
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
