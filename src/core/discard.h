// Discard: an active task's work is thrown away and the task goes back to
// todo. Once the task is found every step is tried and problems are reported
// together at the end, so a half-broken task can always be discarded.
// Borrows the Project.
#pragma once

#include <string>

#include "core/project.h"

namespace orvane::core {

class Discard {
 public:
  explicit Discard(Project& project) : project_(project) {}
  // Asks the project's UI to confirm first. Errors: ErrTaskNotActive when
  // no active task is found or the task is done.
  Result<> run(const std::string& taskID);

 private:
  // Tries every step; fails with "Discarded but warnings: ..." when some did
  // not go through (the rest did all the same).
  Result<> removeTask(const TrackedTask& task);

  Project& project_;
};

}  // namespace orvane::core
