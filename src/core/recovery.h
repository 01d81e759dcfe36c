// Recovery: refills the tracked table of a long-lived Project (the daemon's)
// from the backlog and the task records, after a restart or a fresh
// registration. Borrows the Project.
#pragma once

#include <string>

#include "core/project.h"

namespace orvane::core {

class Recovery {
 public:
  explicit Recovery(Project& project) : project_(project) {}
  // Tracks the backlog's doing/review tasks that have a footprint and whose
  // worktree exists; returns how many.
  Result<int> run();

 private:
  Project& project_;
};

}  // namespace orvane::core
