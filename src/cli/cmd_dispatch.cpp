/*
 * Builds the dispatch command spec, which sends a task to an agent through the orchestrator host.
 * It acknowledges the board's queued click before building the project, picks the host, and runs
 * the dispatch. On success it claims the task, prints each warning, and prints a confirmation.
 */
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"
#include "core/dispatch.h"
#include "core/orchestrator.h"

namespace orvane::cli {
namespace {

// --orchestrator when given, else whatever the daemon knows (or nothing).
Result<core::OrchestratorHost> orchestratorFor(const Invocation& inv) {
  const std::string& flag = inv.str("orchestrator");
  // A given flag is parsed and its result returned as is; the daemon is not consulted in that
  // case.
  if (!flag.empty()) return core::parseOrchestrator(flag);
  return lookupOrchestrator();
}

}  // namespace

CommandSpec dispatchCommand() {
  return {.name = "dispatch",
          .usage = "dispatch <taskID> <agentID>",
          .shortHelp = "Dispatch a task to an agent",
          .args = {ArgRule::AtMost, 2},
          .flags = {{"orchestrator", 0, FlagKind::String, kOrchestratorHelp}},
          .run = [](const Invocation& inv) -> Result<> {
            // The argument rule allows zero to two arguments, so the exact count of two and
            // non-empty values are enforced here with a usage error.
            if (inv.args.size() < 2 || inv.args[0].empty() || inv.args[1].empty()) {
              return fail("Usage: orvane dispatch <taskId> <agentId>");
            }
            const std::string& taskID = inv.args[0];
            const std::string& agentID = inv.args[1];
            // The board's queued click is answered first, whatever happens next.
            defaultPostActionAck(taskID, net::ActionKind::Dispatch);
            auto project = buildProject();
            if (!project) return fail(project.error());
            auto host = orchestratorFor(inv);
            if (!host) return fail(host.error());
            auto done = core::Dispatch(**project).run({.taskID = taskID,
                                                       .agentID = agentID,
                                                       .orchestratorRunnerKind = host->kind,
                                                       .orchestratorHandle = host->handle});
            // A failure carries both IDs in its wrapped message.
            if (!done) {
              return fail(done.error().wrap(
                  fmt::format("failed to dispatch task {} to agent {}", taskID, agentID)));
            }
            // Reached only when the dispatch succeeded, so no claim is made for a failed run.
            claimListForTask(taskID);
            for (const auto& warning : done->warnings) fmt::print("Warning: {}\n", warning);
            fmt::print("Dispatched task {} to agent {}.\n", taskID, agentID);
            return {};
          }};
}

}  // namespace orvane::cli
