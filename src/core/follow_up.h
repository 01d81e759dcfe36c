// Follow-up: a message typed into a running task agent's pane, through a
// verified send (long or multi-line messages go through a slot file). Only a
// running agent is typed into; the text is checked before anything is
// written or typed. Borrows the Project.
#pragma once

#include <string>

#include "core/project.h"

namespace orvane::core {

struct FollowUpAction {
  std::string taskID;
  std::string message;
  std::string orchestratorRunnerKind;  // both set or both empty
  std::string orchestratorHandle;
};

class FollowUp {
 public:
  explicit FollowUp(Project& project) : project_(project) {}
  // Errors (recognised with errors::is): ErrOrchestratorIncomplete,
  // ErrUntypableText, ErrAgentNotRunning; the send's.
  Result<> run(const FollowUpAction& action);

 private:
  // Whether the task's agent still runs in its pane (the launcher's record,
  // else the runner's look at the pane); true when neither can tell.
  bool agentStillRuns(const TrackedTask& task);

  Project& project_;
};

}  // namespace orvane::core
