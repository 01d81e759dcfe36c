/*
 * Gives a Project its constructor defaults and runs its tracked table. Each table operation holds
 * mu_ only for its own duration, and readers get a copy of the table or a yes/no answer. The table
 * is keyed by pane handle, so one task id can sit under several handles.
 */
#include "core/project.h"

#include "base/paths.h"

namespace orvane::core {

bool namesAPane(std::string_view handle) {
  return !handle.empty() && handle != "workspace:unknown";
}

Project::Project(Deps deps) : deps_(std::move(deps)) {
  // A no-op logger lets callers call deps().logger without first checking that it is set.
  if (!deps_.logger) deps_.logger = [](std::string_view) {};
  if (deps_.workDir.empty()) deps_.workDir = deps_.mainRepo;
}

std::string Project::tasksPath() const { return paths::resolveTasksPath(deps_.mainRepo); }

std::map<std::string, TrackedTask> Project::tracked() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a caller can iterate it after the lock is released.
  return tracked_;
}

bool Project::isTracked(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  // This is a linear scan because the map is keyed by handle, not by task id.
  for (const auto& [handle, task] : tracked_) {
    if (task.taskID == taskID) return true;
  }
  return false;
}

void Project::track(const std::string& handle, TrackedTask task) {
  std::lock_guard lock(mu_);
  // Tracking a handle that is already present replaces its entry.
  tracked_[handle] = std::move(task);
}

void Project::trackAll(std::vector<std::pair<std::string, TrackedTask>> entries) {
  std::lock_guard lock(mu_);
  // If the same handle appears more than once in `entries`, the later entry wins.
  for (auto& [handle, task] : entries) tracked_.insert_or_assign(handle, std::move(task));
}

void Project::untrackHandle(const std::string& handle) {
  std::lock_guard lock(mu_);
  tracked_.erase(handle);
}

void Project::untrackTask(const std::string& taskID) {
  std::lock_guard lock(mu_);
  // Removes every handle under which the task appears; an unknown id removes nothing.
  std::erase_if(tracked_, [&](const auto& entry) { return entry.second.taskID == taskID; });
}

}  // namespace orvane::core
