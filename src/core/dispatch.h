// Dispatch: a todo task becomes a running agent in its own worktree, branch
// and pane. Every failure after the pane exists is rolled back, so the
// backlog, git and the panes are left as they were. Borrows the Project for
// the call; one dispatch per task at a time across processes (dispatch_lock).
#pragma once

#include <string>
#include <vector>

#include "core/project.h"

namespace orvane::core {

struct DispatchAction {
  std::string taskID;
  std::string agentID;                 // an agent of the backlog's agents: list
  std::string agentCommand;            // replaces the agent's command; empty from the command line
  std::string orchestratorRunnerKind;  // both set or both empty
  std::string orchestratorHandle;
};

// What a dispatch that went through has to tell the developer.
struct DispatchReport {
  std::vector<std::string> warnings;  // e.g. the agent waits on a dialog
};

class Dispatch {
 public:
  explicit Dispatch(Project& project) : project_(project) {}
  // A task already tracked, locked by another process or recorded with a
  // live worktree is left alone: success with an empty report.
  Result<DispatchReport> run(const DispatchAction& action);

 private:
  struct Plan;
  const Deps& deps() const { return project_.deps(); }
  Result<DispatchReport> dispatchTask(const DispatchAction& action);
  Result<Plan> resolvePlan(const DispatchAction& action);
  Result<DispatchReport> runSteps(const DispatchAction& action, const Plan& plan);
  // Watches the agent's first seconds: a warning for one that waits on a
  // dialog, a rollback and an error for one that quit without any work.
  Result<DispatchReport> watchStart(const TrackedTask& task, const std::string& launcher);
  bool agentLeftWork(const TrackedTask& task) const;
  void rollback(const TrackedTask& task);
  Result<std::string> writeAgentScript(const Plan& plan, const TrackedTask& task);

  Project& project_;
};

}  // namespace orvane::core
