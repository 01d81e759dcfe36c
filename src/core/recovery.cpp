#include "core/recovery.h"

#include <fmt/format.h>

#include <vector>

#include "backlog/model.h"
#include "backlog/parser.h"
#include "base/files.h"

namespace orvane::core {

Result<int> Recovery::run() {
  const Deps& deps = project_.deps();
  auto file = backlog::parseTasks(project_.tasksPath());
  if (!file) return fail(file.error());

  // A doing or review line that was never dispatched from here has nothing
  // to recover and is not worth a log line. Sorted out before the lock: the
  // branch lookup may run git.
  std::vector<const backlog::Task*> active;
  TaskBranchIndex branches = project_.taskBranchIndex();
  for (const auto& list : file->lists) {
    for (const auto& task : list.tasks) {
      if ((task.status == backlog::Status::Doing || task.status == backlog::Status::Review) &&
          project_.hasTaskFootprint(task, branches)) {
        active.push_back(&task);
      }
    }
  }

  // Added to the table all at once, so no other caller of this Project sees
  // a half-recovered table.
  std::vector<std::pair<std::string, TrackedTask>> found;
  for (const backlog::Task* task : active) {
    TaskCoordinates where = project_.coordinatesOf(task->id, task->title);
    if (!files::exists(where.worktreePath)) {
      deps.logger(fmt::format("recover: skipping {} ({}) — worktree missing at {}", task->id,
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
    if (auto record = readTaskMeta(deps.home, task->id); record && *record) {
      tracked.agentHandle = (*record)->agentHandle;
      tracked.agentID = (*record)->agentID;
      tracked.agentLabel = (*record)->agentLabel;
      tracked.runnerKind = (*record)->runnerKind;
    }
    // Without a pane handle the task is still worth tracking; key it by its
    // own id so two such tasks cannot collide.
    std::string handle =
        tracked.agentHandle.empty() ? "recovered-" + task->id : tracked.agentHandle;
    found.emplace_back(std::move(handle), std::move(tracked));
  }
  const int count = static_cast<int>(found.size());
  project_.trackAll(std::move(found));
  return count;
}

}  // namespace orvane::core
