/*
 * Builds the follow-up command spec: every argument after the task ID is joined into one trimmed
 * message. The message goes to the agent on that task, using only the orchestrator from
 * --orchestrator.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/engine.h"
#include "core/follow_up.h"
#include "core/orchestrator.h"

namespace orvane::cli {

CommandSpec followUpCommand() {
  return {.name = "follow-up",
          .usage = "follow-up <taskID> <message...>",
          .shortHelp = "Send a one-liner follow-up into a dispatched agent's REPL",
          .args = {ArgRule::AtLeast, 1},
          .flags = {{"orchestrator", 0, FlagKind::String, kOrchestratorHelp}},
          .run = [](const Invocation& inv) -> Result<> {
            // args[0] is the task ID; AtLeast 1 guarantees it exists, so begin() + 1 is valid even
            // when there are no message words.
            std::vector<std::string> words(inv.args.begin() + 1, inv.args.end());
            // No words, or words of only spaces, trim to an empty message and are rejected below.
            std::string message(trimSpace(join(words, " ")));
            if (message.empty()) return fail("message required");
            // Only the flag counts here: the daemon is not asked.
            auto host = core::parseOrchestrator(inv.str("orchestrator"));
            if (!host) return fail(host.error());
            auto project = buildProject();
            if (!project) return fail(project.error());
            return core::FollowUp(**project).run({.taskID = inv.args[0],
                                                  .message = message,
                                                  .orchestratorRunnerKind = host->kind,
                                                  .orchestratorHandle = host->handle});
          }};
}

}  // namespace orvane::cli
