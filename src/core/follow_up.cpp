/*
 * Sends a follow-up message into a running task agent's pane. run checks the action and the text,
 * then loads the task's record and asks agentStillRuns whether the agent is alive. It may refresh
 * the record's orchestrator fields, then hands the text to a Channel backed by a VerifiedSender.
 * Each refusal returns before the record is rewritten or anything is typed, so a refused follow-up
 * leaves the pane and the record as they were.
 */
#include "core/follow_up.h"

#include <fmt/format.h>

#include "backlog/ids.h"
#include "base/strings.h"
#include "core/agent_liveness.h"
#include "core/errors.h"
#include "core/orchestrator.h"
#include "core/pane_messages.h"

namespace orvane::core {

// The launcher's liveness record decides whenever it can; only Unknown falls through to asking the
// runner about the pane.
bool FollowUp::agentStillRuns(const TrackedTask& task) {
  const Deps& deps = project_.deps();
  switch (launcherLiveness(deps.home, task.taskID)) {
    case Liveness::Running:
      return true;
    case Liveness::Ended:
      return false;
    case Liveness::Unknown:
      // Both an empty optional (the runner cannot tell) and false count as running, so only a
      // shell seen at its prompt ends the agent.
      break;
  }
  // No pid recorded (a launcher of an older version): the pane may tell.
  return deps.runner->shellAtPrompt(task.agentHandle) != std::optional<bool>(true);
}

Result<> FollowUp::run(const FollowUpAction& action) {
  const Deps& deps = project_.deps();
  if (action.taskID.empty()) return fail("follow-up: taskID required");
  // The orchestrator fields must be both set or both empty; a handle with an empty kind, or the
  // reverse, is rejected.
  if (action.orchestratorHandle.empty() != action.orchestratorRunnerKind.empty()) {
    return fail(ErrOrchestratorIncomplete);
  }
  // Trimming first makes a whitespace-only message count as empty.
  std::string message(trimSpace(action.message));
  if (message.empty()) return fail("follow-up: message required");
  if (!backlog::isValidTaskID(action.taskID)) {
    return fail(fmt::format("follow-up: invalid task id {}", quote(action.taskID)));
  }
  // Line breaks send it through a slot file; any other control byte would
  // reach the agent's terminal as a key.
  if (auto c = findControlChar(message, LineBreaks::Allow)) {
    dbg::warn(deps.logger, "message", "refused", "task={} reason={}", action.taskID,
              quote(describe(*c)));
    return fail(Error(fmt::format("follow-up: the message holds {}, which a terminal would act "
                                  "on rather than show; nothing was sent",
                                  describe(*c)),
                      ErrUntypableText));
  }

  // A missing record comes back as an empty optional rather than an error; that and a record
  // without an agent handle both mean no active dispatch.
  auto meta = readTaskMeta(deps.home, action.taskID);
  if (!meta) return fail(meta.error().wrap("read meta for " + action.taskID));
  if (!*meta || (*meta)->agentHandle.empty()) {
    return fail(fmt::format("unknown task id {} (no active dispatch)", quote(action.taskID)));
  }
  TrackedTask record = **meta;
  // Checked before agentStillRuns, which calls the runner when the launcher cannot tell.
  if (!deps.runner) return fail("follow-up: no runner for this project");
  if (!agentStillRuns(record)) {
    dbg::warn(deps.logger, "message", "refused", "task={} reason={}", action.taskID,
              quote("agent no longer running"));
    return fail(Error(fmt::format("the agent of task {} is no longer running (its pane is a "
                                  "shell); dispatch again or discard",
                                  action.taskID),
                      ErrAgentNotRunning));
  }
  // Only a follow-up naming an orchestrator rewrites the record; a failed write is logged and the
  // message is still sent.
  if (!action.orchestratorHandle.empty()) {
    record.orchestratorRunnerKind = action.orchestratorRunnerKind;
    record.orchestratorHandle = action.orchestratorHandle;
    if (auto w = writeTaskMeta(deps.home, record); !w) {
      deps.logger(
          fmt::format("follow-up: refresh orchestrator meta non-fatal: {}", w.error().message()));
    }
  }
  // The lambda borrows sender by reference, so sender must outlive channel.send.
  VerifiedSender sender(*deps.runner, deps.logger);
  Channel channel{action.taskID,
                  "followup",
                  record.agentHandle,
                  record.runnerKind,
                  [&](const std::string& h, const std::string& t) { return sender.send(h, t); },
                  deps.home,
                  deps.logger};
  auto sent = channel.send(message);
  // A pane the runner refused (a broken or stale handle) shows up here.
  if (!sent && !errors::is(sent.error(), ErrUntypableText)) {
    dbg::warn(deps.logger, "message", "send_failed", "task={} handle={} error={}", action.taskID,
              quote(record.agentHandle), quote(sent.error().message()));
  }
  return sent;
}

}  // namespace orvane::core
