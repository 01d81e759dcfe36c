// Follow-ups into an agent's pane and notices and board actions into the
// orchestrator's pane, all through verified sends.
#include <fmt/format.h>

#include "base/strings.h"
#include "core/agent_liveness.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/message.h"

namespace orvane::core {

Result<runners::Runner*> Core::orchestratorRunner(const std::string& kind,
                                                  std::unique_ptr<runners::Runner>& holder) {
  if (deps_.runnerFactory) {
    auto made = deps_.runnerFactory(kind);
    if (!made)
      return fail(
          made.error().wrap(fmt::format("orchestrator runner {} unavailable", quote(kind))));
    holder = std::move(*made);
  }
  runners::Runner* runner = holder ? holder.get() : deps_.runner.get();
  if (runner == nullptr)
    return fail(fmt::format("orchestrator runner {} unavailable", quote(kind)));
  return runner;
}

Result<> Core::sendToOrchestrator(const OrchestratorHost& host, const std::string& taskID,
                                  const std::string& direction, const std::string& body) {
  std::unique_ptr<runners::Runner> holder;
  auto runner = orchestratorRunner(host.kind, holder);
  if (!runner) return fail(runner.error());
  VerifiedSender sender(**runner, deps_.logger, {}, typingStop_);
  Channel channel{taskID,
                  direction,
                  host.handle,
                  host.kind,
                  [&](const std::string& h, const std::string& t) { return sender.send(h, t); },
                  deps_.home,
                  deps_.logger};
  return channel.send(body);
}

Result<> Core::routeBoardAction(const OrchestratorHost& host, const BoardActionRequest& request) {
  if (host.empty()) return fail(ErrNoOrchestrator);
  auto command = slashCommand(request, host.chat);
  if (!command) return fail(command.error());
  return sendToOrchestrator(host, request.taskID, "board-action", *command);
}

std::optional<bool> Core::paneExists(const OrchestratorHost& host) {
  if (host.empty()) return std::nullopt;
  std::unique_ptr<runners::Runner> holder;
  auto runner = orchestratorRunner(host.kind, holder);
  if (!runner) return std::nullopt;
  auto capture = (*runner)->capturePane(host.handle);
  if (capture) return true;
  if (errors::is(capture.error(), ErrPaneCaptureUnsupported)) return std::nullopt;
  return false;
}

Result<> Core::routeNotify(const OrchestratorHost& host, const std::string& taskID,
                           const std::string& message) {
  if (host.empty()) return fail(ErrNoOrchestrator);
  if (message.empty()) return fail("notify: message required");
  return sendToOrchestrator(host, taskID, "notify", forChat(message, host.chat));
}

bool Core::agentStillRuns(const TrackedTask& task) {
  switch (launcherLiveness(deps_.home, task.taskID)) {
    case Liveness::Running:
      return true;
    case Liveness::Ended:
      return false;
    case Liveness::Unknown:
      break;
  }
  // No pid recorded (a launcher of an older version): the pane may tell.
  return deps_.runner->shellAtPrompt(task.agentHandle) != std::optional<bool>(true);
}

Result<> Core::followUp(const FollowUpAction& action) {
  if (action.taskID.empty()) return fail("follow-up: taskID required");
  if (action.orchestratorHandle.empty() != action.orchestratorRunnerKind.empty()) {
    return fail(ErrOrchestratorIncomplete);
  }
  std::string message(trimSpace(action.message));
  if (message.empty()) return fail("follow-up: message required");
  if (!isValidTaskID(action.taskID)) {
    return fail(fmt::format("follow-up: invalid task id {}", quote(action.taskID)));
  }
  // Line breaks send it through a slot file; any other control byte would
  // reach the agent's terminal as a key.
  if (auto c = findControlChar(message, LineBreaks::Allow)) {
    dbg::warn(deps_.logger, "message", "refused", "task={} reason={}", action.taskID,
              quote(describe(*c)));
    return fail(Error(fmt::format("follow-up: the message holds {}, which a terminal would act "
                                  "on rather than show; nothing was sent",
                                  describe(*c)),
                      ErrUntypableText));
  }

  auto meta = readTaskMeta(deps_.home, action.taskID);
  if (!meta) return fail(meta.error().wrap("read meta for " + action.taskID));
  if (!*meta || (*meta)->agentHandle.empty()) {
    return fail(fmt::format("unknown task id {} (no active dispatch)", quote(action.taskID)));
  }
  TrackedTask record = **meta;
  if (!deps_.runner) return fail("follow-up: no runner for this project");
  if (!agentStillRuns(record)) {
    dbg::warn(deps_.logger, "message", "refused", "task={} reason={}", action.taskID,
              quote("agent no longer running"));
    return fail(Error(fmt::format("the agent of task {} is no longer running (its pane is a "
                                  "shell); dispatch again or discard",
                                  action.taskID),
                      ErrAgentNotRunning));
  }
  if (!action.orchestratorHandle.empty()) {
    record.orchestratorRunnerKind = action.orchestratorRunnerKind;
    record.orchestratorHandle = action.orchestratorHandle;
    if (auto w = writeTaskMeta(deps_.home, record); !w) {
      deps_.logger(
          fmt::format("follow-up: refresh orchestrator meta non-fatal: {}", w.error().message()));
    }
  }
  VerifiedSender sender(*deps_.runner, deps_.logger);
  Channel channel{action.taskID,
                  "followup",
                  record.agentHandle,
                  record.runnerKind,
                  [&](const std::string& h, const std::string& t) { return sender.send(h, t); },
                  deps_.home,
                  deps_.logger};
  auto sent = channel.send(message);
  // A pane the runner refused (a broken or stale handle) shows up here.
  if (!sent && !errors::is(sent.error(), ErrUntypableText)) {
    dbg::warn(deps_.logger, "message", "send_failed", "task={} handle={} error={}", action.taskID,
              quote(record.agentHandle), quote(sent.error().message()));
  }
  return sent;
}

}  // namespace orvane::core
