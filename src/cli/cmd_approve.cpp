#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"

namespace orvane::cli {

CommandSpec approveCommand() {
  return {.name = "approve",
          .usage = "approve [taskID]",
          .shortHelp = "Approve and squash-merge the active task into main",
          .args = {ArgRule::AtMost, 1},
          .run = [](const Invocation& inv) -> Result<> {
            const std::string taskID = inv.args.empty() ? "" : inv.args[0];
            auto engine = newApprover();
            if (!engine) return fail(engine.error());
            defaultPostActionAck(taskID, net::ActionKind::Approve);
            return (*engine)->approve(taskID);
          }};
}

}  // namespace orvane::cli
