/*
 * Defines the engine's shared error values as single const objects, so callers match each one by
 * identity through any wrapping rather than by its text.
 */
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

}  // namespace orvane::core
