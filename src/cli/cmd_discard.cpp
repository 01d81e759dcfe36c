#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"

namespace orvane::cli {

CommandSpec discardCommand() {
  return {.name = "discard",
          .usage = "discard [taskID]",
          .shortHelp = "Discard an active task: delete worktree+branch, reset row to todo",
          .args = {ArgRule::AtMost, 1},
          .run = [](const Invocation& inv) -> Result<> {
            const std::string taskID = inv.args.empty() ? "" : inv.args[0];
            auto engine = newDiscarder();
            if (!engine) return fail(engine.error());
            // The board's queued click is answered before the work starts.
            defaultPostActionAck(taskID, net::ActionKind::Discard);
            return (*engine)->discard(taskID);
          }};
}

}  // namespace orvane::cli
