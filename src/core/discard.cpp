#include "core/discard.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "backlog/parser.h"
#include "backlog/writer.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/errors.h"
#include "core/prompt.h"
#include "git/git.h"
#include "git/worktree.h"
#include "runners/cmux.h"
#include "runners/tmux.h"
#include "runners/zellij.h"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr int kRemoveAttempts = 3;

// The line the task is on now. A tracked entry keeps the line it had when it
// was dispatched, and lines may have been added above it since; the writer
// only checks that the line is a task line, so a stale number could reset
// another task. Nothing when the backlog no longer has the task; the given
// line when the backlog cannot be read (the writer reads it on its own).
std::optional<int> currentLineOf(const std::string& path, const TrackedTask& task) {
  auto file = backlog::parseTasks(path);
  if (!file) return task.lineNumber;
  for (const auto& list : file->lists) {
    for (const auto& t : list.tasks) {
      if (t.id == task.taskID) return t.lineNumber;
    }
  }
  return std::nullopt;
}

// Whether the backlog's first task with this id is done.
bool isDone(const std::string& path, const std::string& id) {
  auto file = backlog::parseTasks(path);
  if (!file) return false;
  for (const auto& list : file->lists) {
    for (const auto& t : list.tasks) {
      if (t.id == id) return t.status == backlog::Status::Done;
    }
  }
  return false;
}

// The command that closes an agent's pane by hand, in the form of the
// multiplexer that opened it, with the session or workspace its runner would
// close; empty when that is not known.
std::string manualCloseCommand(std::string_view runnerKind, const std::string& handle) {
  if (runnerKind == "tmux") {
    // A broken handle names no session; `-t ''` would be the current one.
    auto ref = runners::parseTmuxPaneRef(handle);
    return ref ? "tmux kill-session -t " + shellWord(ref->session) : "";
  }
  if (runnerKind == "zellij") {
    std::string session = runners::parseZellijPaneRef(handle).session;
    return session.empty() ? "" : "zellij delete-session -f " + shellWord(session);
  }
  if (runnerKind == "cmux") {
    return "cmux close-workspace --workspace " +
           shellWord(runners::parseCmuxPaneRef(handle).workspace);
  }
  return "";
}

}  // namespace

Result<> Discard::run(const std::string& taskID) {
  UI& ui = *project_.deps().ui;
  auto task = project_.resolveActiveTask(ui, taskID);
  if (!task) {
    if (!taskID.empty() && project_.isAlreadyReset(taskID)) {
      ui.notify("task already reset — nothing to discard", "info");
      return {};
    }
    ui.notify("No active tasks to discard", "warning");
    return fail(ErrTaskNotActive);
  }
  // An approved task keeps its worktree until clean, so resolution finds it;
  // discarding it would reset a done row and delete its merged branch.
  if (isDone(project_.tasksPath(), task->taskID)) {
    ui.notify(fmt::format("\"{}\" is done — approved work is not discarded; run `orvane clean` "
                          "to remove its worktree",
                          task->title),
              "warning");
    return fail(ErrTaskNotActive);
  }

  auto yes = ui.confirm(
      "Discard task?",
      fmt::format("This will delete the worktree and branch for \"{}\", reset the task to todo "
                  "in TODO.md, and close the workspace. All changes will be lost.",
                  task->title));
  if (!yes) return fail(yes.error());
  if (!*yes) return {};

  if (auto removed = removeTask(*task); !removed) {
    ui.notify(fmt::format("\"{}\" discarded. {}", task->title, removed.error().message()),
              "warning");
  } else {
    ui.notify(fmt::format("\"{}\" discarded and reset to todo", task->title), "info");
  }
  return {};
}

Result<> Discard::removeTask(const TrackedTask& task) {
  const Deps& deps = project_.deps();
  std::vector<std::string> warnings;

  const std::string backlogPath = project_.tasksPath();
  if (auto line = currentLineOf(backlogPath, task)) {
    if (auto marked = backlog::markTaskTodo(backlogPath, *line); !marked) {
      warnings.push_back("mark todo: " + marked.error().message());
    }
  } else {
    warnings.push_back(fmt::format("mark todo: task {} is no longer in {}", task.taskID,
                                   files::baseName(backlogPath)));
  }

  project_.untrackHandle(task.agentHandle);
  project_.untrackTask(task.taskID);

  if (auto r = deleteTaskMeta(deps.home, task.taskID); !r) {
    deps.logger(fmt::format("discard: deleteTaskMeta: {}", r.error().message()));
  }

  if (!files::exists(task.worktreePath)) {
    // Pruning first: git will not delete a branch that a registered
    // worktree, even one whose directory is gone, still has checked out.
    (void)git::gitArgv(deps.mainRepo, {"worktree", "prune"});
    (void)git::gitArgv(deps.mainRepo, {"branch", "-D", task.branch});
  } else {
    // The agent's pane is still open and may be writing into the worktree
    // while it goes; a second try usually finds it quiet.
    for (int attempt = 1;; ++attempt) {
      auto removed = git::removeWorktree(deps.mainRepo, task.worktreePath, task.branch);
      if (removed) break;
      if (attempt == kRemoveAttempts) {
        warnings.push_back("cleanup: " + removed.error().message());
        break;
      }
      std::this_thread::sleep_for(100ms * attempt);
    }
  }

  if (namesAPane(task.agentHandle)) {
    if (!deps.runner) {
      deps.logger(fmt::format("discard: no runner to close {}", task.agentHandle));
    } else if (auto closed = deps.runner->closeAgent(task.agentHandle);
               !closed && !errors::is(closed.error(), ErrAgentNotFound)) {
      // Records of old builds may lack the kind; the backlog names it too.
      std::string kind = task.runnerKind;
      if (kind.empty()) {
        if (auto file = backlog::parseTasks(backlogPath)) kind = file->runner;
      }
      std::string command = manualCloseCommand(kind, task.agentHandle);
      deps.logger(fmt::format("discard: closeAgent({}) non-fatal: {}", task.agentHandle,
                              closed.error().message()));
      warnings.push_back(fmt::format(
          "close agent {} after retries: {}. {}", task.agentHandle, closed.error().message(),
          command.empty() ? std::string("Close it manually.") : "Run `" + command + "` manually."));
    }
  }

  if (warnings.empty()) return {};
  return fail("Discarded but warnings: " + join(warnings, "; "));
}

}  // namespace orvane::core
