/*
 * Builds the approve command spec: it builds the project, acknowledges the board's queued approve
 * action for the task, then runs the approval. When no ID is given, an empty task ID is passed to
 * both.
 */
#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"
#include "core/approve.h"

namespace orvane::cli {

CommandSpec approveCommand() {
  return {.name = "approve",
          .usage = "approve [taskID]",
          .shortHelp = "Approve and squash-merge the active task into main",
          .args = {ArgRule::AtMost, 1},
          .run = [](const Invocation& inv) -> Result<> {
            const std::string taskID = inv.args.empty() ? "" : inv.args[0];
            auto project = buildProject();
            if (!project) return fail(project.error());
            defaultPostActionAck(taskID, net::ActionKind::Approve);
            return core::Approve(**project).run(taskID);
          }};
}

}  // namespace orvane::cli
