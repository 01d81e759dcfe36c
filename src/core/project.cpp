#include "core/core.h"

#include "base/paths.h"
#include "core/errors.h"

namespace orvane::core {

const Error ErrMessageUnconfirmed("message sent but not confirmed in the target pane");
const Error ErrTypingStopped("typing stopped: the router is stopping");
const Error ErrNoOrchestrator(
    "no orchestrator registered for project — run /orvane-start in a chat session");
const Error ErrTaskNotActive("task not found or not in an active state");
const Error ErrTaskNotTodo("task not found or not in todo state");
const Error ErrOrchestratorIncomplete("orchestrator kind and handle must be set together");
const Error ErrAgentNotRunning("the agent is no longer running");

Core::Core(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.logger) deps_.logger = [](std::string_view) {};
  if (deps_.workDir.empty()) deps_.workDir = deps_.mainRepo;
}

std::string Core::readLogs(int lines) const { return orvane::readLogs(deps_.home, lines); }

std::map<std::string, TrackedTask> Core::tracked() const {
  std::lock_guard lock(mu_);
  return tracked_;
}

std::string Core::tasksPath() const { return paths::resolveTasksPath(deps_.mainRepo); }

}  // namespace orvane::core
