// Review: what an active task's branch has done, read from its worktree. It
// changes nothing and, once a task is found, never fails: a git command that
// fails shows up as a section of the output instead. Borrows the Project.
#pragma once

#include <string>

#include "core/project.h"

namespace orvane::core {

class Review {
 public:
  explicit Review(Project& project) : project_(project) {}
  // Shows an active task's committed and uncommitted diff and whether its
  // base moved on, through the project's UI.
  Result<> run(const std::string& taskID);

 private:
  Project& project_;
};

}  // namespace orvane::core
