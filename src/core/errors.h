// The engine's shared error values, recognised by identity through any
// wrapping (errors::is). The two runner errors live with the runners.
#pragma once

#include "base/error.h"
#include "runners/runner.h"

namespace orvane::core {

using runners::ErrAgentNotFound;
using runners::ErrPaneCaptureUnsupported;
using runners::ErrUntypableText;

extern const Error ErrMessageUnconfirmed;  // "message sent but not confirmed in the target pane"
extern const Error ErrTypingStopped;       // "typing stopped: the router is stopping"
extern const Error ErrNoOrchestrator;      // "no orchestrator registered for project — ..."
extern const Error ErrTaskNotActive;       // "task not found or not in an active state"
extern const Error ErrTaskNotTodo;         // "task not found or not in todo state"
extern const Error
    ErrOrchestratorIncomplete;  // "orchestrator kind and handle must be set together"
// "the agent is no longer running": a follow-up would reach the pane's shell.
extern const Error ErrAgentNotRunning;

}  // namespace orvane::core
