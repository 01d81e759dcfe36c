// Follow-ups into an agent's pane and notices and board actions into the
// orchestrator's pane, all through verified sends.
#include <fmt/format.h>

#include "base/strings.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/message.h"

namespace orvane::core {

// Picks the runner for an orchestrator of the given kind. With a factory, a new runner is moved
// into the caller's holder, so the returned pointer is valid only while holder lives. Without a
// factory, or when it yields no runner, the project's own runner serves every kind. A factory
// error is wrapped with the kind.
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
  // Declared before sender and channel so that a runner built by the factory outlives both.
  std::unique_ptr<runners::Runner> holder;
  auto runner = orchestratorRunner(host.kind, holder);
  if (!runner) return fail(runner.error());
  // This sender is given typingStop_, which the follow-up senders are not.
  VerifiedSender sender(**runner, deps_.logger, {}, typingStop_);
  Channel channel{taskID,
                  direction,
                  host.handle,
                  host.kind,
                  [&](const std::string& h, const std::string& t) { return sender.send(h, t); },
                  deps_.home};
  return channel.send(body);
}

// An empty host fails with ErrNoOrchestrator before any runner is made; slashCommand turns the
// request into command text for the host's chat, and its error passes through.
Result<> Core::routeBoardAction(const OrchestratorHost& host, const BoardActionRequest& request) {
  if (host.empty()) return fail(ErrNoOrchestrator);
  auto command = slashCommand(request, host.chat);
  if (!command) return fail(command.error());
  return sendToOrchestrator(host, request.taskID, "board-action", *command);
}

// True when the pane can be captured. Nullopt when there is no host or no runner, or when the
// runner cannot capture panes at all. False for any other capture failure.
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

// The host check comes first, so a missing orchestrator is reported even when the message is also
// empty.
Result<> Core::routeNotify(const OrchestratorHost& host, const std::string& taskID,
                           const std::string& message) {
  if (host.empty()) return fail(ErrNoOrchestrator);
  if (message.empty()) return fail("notify: message required");
  return sendToOrchestrator(host, taskID, "notify", forChat(message, host.chat));
}

// Checks the action as FollowUp::run does. The orchestrator fields are refreshed before the runner
// check, so a project without a runner can still have its record rewritten.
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

  auto meta = readTaskMeta(deps_.home, action.taskID);
  if (!meta) return fail(meta.error().wrap("read meta for " + action.taskID));
  if (!*meta || (*meta)->agentHandle.empty()) {
    return fail(fmt::format("unknown task id {} (no active dispatch)", quote(action.taskID)));
  }
  TrackedTask record = **meta;
  if (!action.orchestratorHandle.empty()) {
    record.orchestratorRunnerKind = action.orchestratorRunnerKind;
    record.orchestratorHandle = action.orchestratorHandle;
    if (auto w = writeTaskMeta(deps_.home, record); !w) {
      deps_.logger(
          fmt::format("follow-up: refresh orchestrator meta non-fatal: {}", w.error().message()));
    }
  }
  if (!deps_.runner) return fail("follow-up: no runner for this project");
  VerifiedSender sender(*deps_.runner, deps_.logger);
  Channel channel{action.taskID,
                  "followup",
                  record.agentHandle,
                  record.runnerKind,
                  [&](const std::string& h, const std::string& t) { return sender.send(h, t); },
                  deps_.home};
  return channel.send(message);
}

}  // namespace orvane::core
