/*
 * Builds the discard command spec: it takes an optional task ID, builds the project, acknowledges
 * the queued discard action, then runs the discard. A failed project build returns before any
 * acknowledgement is sent.
 */
#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"
#include "core/discard.h"

namespace orvane::cli {

CommandSpec discardCommand() {
  return {.name = "discard",
          .usage = "discard [taskID]",
          .shortHelp = "Discard an active task: delete worktree+branch, reset row to todo",
          .args = {ArgRule::AtMost, 1},
          .run = [](const Invocation& inv) -> Result<> {
            const std::string taskID = inv.args.empty() ? "" : inv.args[0];
            auto project = buildProject();
            if (!project) return fail(project.error());
            // The board's queued click is answered before the work starts.
            defaultPostActionAck(taskID, net::ActionKind::Discard);
            return core::Discard(**project).run(taskID);
          }};
}

}  // namespace orvane::cli
