// What orvane holds for a backlog task. A status in the backlog is only text
// anyone may type; a record, a worktree or a task branch means the task was
// really dispatched from here.
#include "backlog/model.h"
#include "base/files.h"
#include "core/project.h"
#include "git/worktree.h"

namespace orvane::core {

TaskBranchIndex::TaskBranchIndex(std::string mainRepo)
    : load_([repo = std::move(mainRepo)] {
        return std::make_shared<const Branches>(git::indexBranchesByTaskID(repo));
      }) {}

bool TaskBranchIndex::contains(const std::string& taskID) {
  if (!byID_) byID_ = load_();
  if (!byID_) byID_ = std::make_shared<const Branches>();
  return byID_->contains(taskID);
}

bool Project::hasTaskFootprint(const backlog::Task& task, TaskBranchIndex& branches) const {
  if (task.id.empty()) return false;
  if (files::exists(taskMetaPath(deps_.home, task.id))) return true;
  if (files::exists(coordinatesOf(task.id, task.title).worktreePath)) return true;
  // By id, not by computed name: the title may have been edited since.
  return branches.contains(task.id);
}

bool Project::hasTaskFootprint(const backlog::Task& task) const {
  TaskBranchIndex branches = taskBranchIndex();
  return hasTaskFootprint(task, branches);
}

}  // namespace orvane::core
