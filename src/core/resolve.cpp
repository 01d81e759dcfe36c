// Which task review, approve and discard act on. A command-line Project starts
// with an empty tracked table, so the backlog and git are the usual source:
// branch and worktree are recomputed from id and title exactly as dispatch
// made them, and the agent fields come from the task's record.
#include <string_view>
#include <vector>

#include "backlog/model.h"
#include "backlog/parser.h"
#include "base/files.h"
#include "core/project.h"
#include "git/git.h"
#include "git/worktree.h"

namespace orvane::core {
namespace {

constexpr const char* kWhichTask = "Which task?";

bool isActive(backlog::Status status) {
  return status == backlog::Status::Doing || status == backlog::Status::Review;
}

// The backlog's tasks in file order; nothing when it cannot be parsed.
std::vector<backlog::Task> backlogTasks(const std::string& path) {
  auto file = backlog::parseTasks(path);
  if (!file) return {};
  std::vector<backlog::Task> tasks;
  for (auto& list : file->lists) {
    for (auto& task : list.tasks) tasks.push_back(std::move(task));
  }
  return tasks;
}

const backlog::Task* firstWithID(const std::vector<backlog::Task>& tasks, const std::string& id) {
  for (const auto& task : tasks) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

std::string label(const TrackedTask& task) { return task.title + " (" + task.branch + ")"; }

// The id of a task branch: the hexadecimal run after "task/".
std::optional<std::string> hexIDOfBranch(std::string_view branch) {
  constexpr std::string_view prefix = "task/";
  if (!branch.starts_with(prefix)) return std::nullopt;
  size_t end = prefix.size();
  while (end < branch.size() && ((branch[end] >= '0' && branch[end] <= '9') ||
                                 (branch[end] >= 'a' && branch[end] <= 'f'))) {
    ++end;
  }
  if (end == prefix.size()) return std::nullopt;
  return std::string(branch.substr(prefix.size(), end - prefix.size()));
}

// Asks the user to pick one of several tasks; labels in the given order, the
// first task with the chosen label wins.
std::optional<TrackedTask> choose(UI& ui, const std::vector<TrackedTask>& candidates) {
  std::vector<std::string> labels;
  labels.reserve(candidates.size());
  for (const auto& c : candidates) labels.push_back(label(c));
  auto answer = ui.select(kWhichTask, labels);
  if (!answer || answer->empty()) return std::nullopt;
  for (const auto& c : candidates) {
    if (label(c) == *answer) return c;
  }
  return std::nullopt;
}

}  // namespace

TaskCoordinates Project::coordinatesOf(const std::string& id, const std::string& title) const {
  // The worktree directory carries the same "<id>-<slug>" name as the branch
  // (createWorktree names both alike), so derive it from the branch name.
  std::string branch = git::taskBranchName(id, title);
  std::string leaf = branch.substr(std::string_view("task/").size());
  std::string base = git::worktreeBaseDir(deps_.mainRepo, deps_.projectName);
  return {.branch = std::move(branch), .worktreePath = files::joinPath(base, leaf)};
}

std::optional<TrackedTask> Project::resolveActiveTask(UI& ui, const std::string& id) {
  if (!id.empty()) return resolveTaskByID(id);
  if (auto current = findCurrentBranchTask()) return current;

  std::vector<TrackedTask> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [handle, task] : tracked_) snapshot.push_back(task);
  }
  if (snapshot.empty()) return findActiveByStatus(ui);
  if (snapshot.size() == 1) return snapshot.front();
  return choose(ui, snapshot);
}

std::optional<TrackedTask> Project::resolveTaskByID(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [handle, task] : tracked_) {
      if (task.taskID == id) return task;
    }
  }
  auto tasks = backlogTasks(tasksPath());
  const backlog::Task* task = firstWithID(tasks, id);
  if (task == nullptr) return std::nullopt;
  TaskCoordinates where = coordinatesOf(task->id, task->title);
  // A todo task whose worktree is still there is a half-finished discard;
  // finding it lets the discard be completed.
  if (!isActive(task->status) && !files::exists(where.worktreePath)) return std::nullopt;
  return hydrateFromMeta(TrackedTask{.taskID = task->id,
                                     .title = task->title,
                                     .lineNumber = task->lineNumber,
                                     .branch = std::move(where.branch),
                                     .worktreePath = std::move(where.worktreePath)});
}

std::optional<TrackedTask> Project::findCurrentBranchTask() {
  auto branch = git::gitArgv(deps_.cwd, {"branch", "--show-current"});
  if (!branch) return std::nullopt;
  auto id = hexIDOfBranch(*branch);
  if (!id) return std::nullopt;
  return resolveTaskByID(*id);
}

std::optional<TrackedTask> Project::findActiveByStatus(UI& ui) {
  std::vector<TrackedTask> candidates;
  TaskBranchIndex branches = taskBranchIndex();
  for (const auto& task : backlogTasks(tasksPath())) {
    if (!isActive(task.status) || !hasTaskFootprint(task, branches)) continue;
    TaskCoordinates where = coordinatesOf(task.id, task.title);
    candidates.push_back(
        hydrateFromMeta(TrackedTask{.taskID = task.id,
                                    .title = task.title,
                                    .lineNumber = task.lineNumber,
                                    .branch = std::move(where.branch),
                                    .worktreePath = std::move(where.worktreePath)}));
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();
  return choose(ui, candidates);
}

TrackedTask Project::hydrateFromMeta(TrackedTask task) const {
  if (task.taskID.empty()) return task;
  if (!task.agentID.empty() && !task.agentHandle.empty()) return task;
  auto record = readTaskMeta(deps_.home, task.taskID);
  if (!record || !*record) return task;
  const TrackedTask& meta = **record;
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill(task.agentID, meta.agentID);
  fill(task.agentLabel, meta.agentLabel);
  fill(task.agentHandle, meta.agentHandle);
  fill(task.runnerKind, meta.runnerKind);
  fill(task.baseBranch, meta.baseBranch);
  return task;
}

bool Project::isAlreadyReset(const std::string& id) {
  auto tasks = backlogTasks(tasksPath());
  const backlog::Task* task = firstWithID(tasks, id);
  if (task == nullptr || task->status != backlog::Status::Todo) return false;
  return !files::exists(coordinatesOf(task->id, task->title).worktreePath);
}

}  // namespace orvane::core
