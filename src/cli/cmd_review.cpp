/*
 * Registers the review command: it shows a task's diff and then acknowledges the review
 * notification. --ack-only skips the review and only sends the acknowledgement.
 */
#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"
#include "core/review.h"

namespace orvane::cli {

CommandSpec reviewCommand() {
  return {.name = "review",
          .usage = "review [taskID]",
          .shortHelp =
              "Review the diff for an active task (worktree path, committed + uncommitted "
              "diff, base-advanced)",
          .args = {ArgRule::AtMost, 1},
          .flags = {{"ack-only", 0, FlagKind::Bool,
                     "Dismiss the delivered review notification without printing the diff"}},
          .run = [](const Invocation& inv) -> Result<> {
            const std::string taskID = inv.args.empty() ? "" : inv.args[0];
            if (inv.flag("ack-only")) {
              // The notification was dealt with some other way; only tell the
              // daemon so it stops delivering it.
              if (taskID.empty()) return fail("--ack-only requires a task id");
              defaultPostActionAck(taskID, net::ActionKind::Notify);
              return {};
            }
            auto project = buildProject();
            if (!project) return fail(project.error());
            // A failed review returns before the acknowledgement, so none is sent for it.
            if (auto r = core::Review(**project).run(taskID); !r) return r;
            defaultPostActionAck(taskID, net::ActionKind::Notify);
            return {};
          }};
}

}  // namespace orvane::cli
