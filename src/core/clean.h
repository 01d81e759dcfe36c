// Clean: removes what finished tasks leave behind, the worktrees and
// branches of done tasks and of task branches whose task is gone from the
// backlog, when the base branch holds all their commits; others are kept
// with a warning naming the command that would delete them. Borrows the
// Project.
#pragma once

#include <string>

#include "core/project.h"

namespace orvane::core {

class Clean {
 public:
  explicit Clean(Project& project) : project_(project) {}
  Result<> run();

 private:
  Project& project_;
};

}  // namespace orvane::core
