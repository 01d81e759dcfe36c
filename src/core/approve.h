// Approve: squash-merge an active task's branch into the branch checked out
// in the work directory, mark the task done and commit both as one commit.
// It refuses while either side is dirty, and every failure after the merge
// started puts the work directory back as it was, the developer's uncommitted
// backlog edits included. The worktree and branch stay for `clean`.
// Borrows the Project.
#pragma once

#include <string>

#include "core/project.h"

namespace orvane::core {

class Approve {
 public:
  explicit Approve(Project& project) : project_(project) {}
  // Asks the project's UI to confirm first and reports through it. Errors:
  // ErrTaskNotActive when no active task is found; the reason the merge did
  // not go through, as reported.
  Result<> run(const std::string& taskID);

 private:
  // The whole merge; on success a note for the developer ("" when there is
  // nothing to add).
  Result<std::string> approveTask(UI& ui, const TrackedTask& task);
  // Closes the agent's pane and forgets the task's record.
  void dropTracked(UI& ui, const TrackedTask& task);

  Project& project_;
};

}  // namespace orvane::core
