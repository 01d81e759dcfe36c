// Refilling the tracked table of a long-lived Core (the daemon's) from the
// backlog and the task records, after a restart or a fresh registration.
#include <fmt/format.h>

#include <vector>

#include "backlog/model.h"
#include "backlog/parser.h"
#include "base/files.h"
#include "core/core.h"

namespace orvane::core {

Result<int> Core::recoverTrackedTasks() {
  auto file = backlog::parseTasks(tasksPath());
  if (!file) return fail(file.error());

  // A doing or review line that was never dispatched from here has nothing
  // to recover and is not worth a log line. Sorted out before the lock: the
  // branch lookup may run git.
  std::vector<const backlog::Task*> active;
  TaskBranchIndex branches = taskBranchIndex();
  for (const auto& list : file->lists) {
    for (const auto& task : list.tasks) {
      if ((task.status == backlog::Status::Doing || task.status == backlog::Status::Review) &&
          hasTaskFootprint(task, branches)) {
        active.push_back(&task);
      }
    }
  }

  // Held across the whole scan, record reads included, so no other caller
  // of this Core sees a half-recovered table.
  std::lock_guard lock(mu_);
  int count = 0;
  for (const backlog::Task* task : active) {
    TaskCoordinates where = coordinatesOf(task->id, task->title);
    if (!files::exists(where.worktreePath)) {
      deps_.logger(fmt::format("recover: skipping {} ({}) — worktree missing at {}", task->id,
                               task->title, where.worktreePath));
      continue;
    }
    TrackedTask tracked{.taskID = task->id,
                        .title = task->title,
                        .lineNumber = task->lineNumber,
                        .branch = std::move(where.branch),
                        .worktreePath = std::move(where.worktreePath)};
    // Only the agent's pane and identity come from the record; everything
    // else was just recomputed from the backlog.
    if (auto record = readTaskMeta(deps_.home, task->id); record && *record) {
      tracked.agentHandle = (*record)->agentHandle;
      tracked.agentID = (*record)->agentID;
      tracked.agentLabel = (*record)->agentLabel;
      tracked.runnerKind = (*record)->runnerKind;
    }
    // Without a pane handle the task is still worth tracking; key it by its
    // own id so two such tasks cannot collide.
    std::string handle =
        tracked.agentHandle.empty() ? "recovered-" + task->id : tracked.agentHandle;
    tracked_.insert_or_assign(std::move(handle), std::move(tracked));
    ++count;
  }
  return count;
}

}  // namespace orvane::core
