/*
 * Relays task messages and board actions to an orchestrator pane. orchestratorRunner picks the
 * runner: one made by the project's factory for the host's kind, owned by the caller's holder for
 * the duration of one call, or else the project's own runner. sendToOrchestrator wraps that runner
 * in a VerifiedSender and hands it to a Channel that sends the body. The route methods refuse an
 * empty host before anything is built. paneExists answers true, false or "cannot tell".
 */
#include "core/chat_relay.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "core/errors.h"
#include "core/pane_messages.h"

namespace orvane::core {

// The returned pointer is valid only as long as the caller's holder and the project live.
Result<runners::Runner*> ChatRelay::orchestratorRunner(const std::string& kind,
                                                       std::unique_ptr<runners::Runner>& holder) {
  const Deps& deps = project_.deps();
  if (deps.runnerFactory) {
    auto made = deps.runnerFactory(kind);
    // When a factory is set, its failure is final; it does not fall back to the project's runner.
    if (!made)
      return fail(
          made.error().wrap(fmt::format("orchestrator runner {} unavailable", quote(kind))));
    holder = std::move(*made);
  }
  // With no factory, the project's runner is used as is.
  runners::Runner* runner = holder ? holder.get() : deps.runner.get();
  if (runner == nullptr)
    return fail(fmt::format("orchestrator runner {} unavailable", quote(kind)));
  return runner;
}

Result<> ChatRelay::sendToOrchestrator(const OrchestratorHost& host, const std::string& taskID,
                                       const std::string& direction, const std::string& body) {
  const Deps& deps = project_.deps();
  std::unique_ptr<runners::Runner> holder;
  auto runner = orchestratorRunner(host.kind, holder);
  if (!runner) return fail(runner.error());
  // typingStop_ is the relay's own member, passed to every sender it builds.
  VerifiedSender sender(**runner, deps.logger, {}, typingStop_);
  // The send callback refers to the local sender, which outlives channel.send because both end
  // with this call.
  Channel channel{taskID,
                  direction,
                  host.handle,
                  host.kind,
                  [&](const std::string& h, const std::string& t) { return sender.send(h, t); },
                  deps.home,
                  deps.logger};
  return channel.send(body);
}

Result<> ChatRelay::routeBoardAction(const OrchestratorHost& host, const std::string& taskID,
                                     const std::string& command) {
  // No orchestrator host means ErrNoOrchestrator before any runner is made.
  if (host.empty()) return fail(ErrNoOrchestrator);
  return sendToOrchestrator(host, taskID, "board-action", command);
}

std::optional<bool> ChatRelay::paneExists(const OrchestratorHost& host) {
  // nullopt means "cannot tell": no host, no runner, or a runner that cannot capture panes. Any
  // other capture failure is false.
  if (host.empty()) return std::nullopt;
  std::unique_ptr<runners::Runner> holder;
  auto runner = orchestratorRunner(host.kind, holder);
  if (!runner) return std::nullopt;
  auto capture = (*runner)->capturePane(host.handle);
  if (capture) return true;
  if (errors::is(capture.error(), ErrPaneCaptureUnsupported)) return std::nullopt;
  return false;
}

Result<> ChatRelay::routeNotify(const OrchestratorHost& host, const std::string& taskID,
                                const std::string& command) {
  if (host.empty()) return fail(ErrNoOrchestrator);
  // An empty notify body is refused before sending.
  if (command.empty()) return fail("notify: message required");
  return sendToOrchestrator(host, taskID, "notify", command);
}

}  // namespace orvane::core
