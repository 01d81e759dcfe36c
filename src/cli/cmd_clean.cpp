/*
 * Builds the clean command spec: it takes no arguments, builds the project, and runs the cleanup
 * of finished tasks' worktrees and branches.
 */
#include "cli/commands.h"
#include "cli/engine.h"
#include "core/clean.h"

namespace orvane::cli {

CommandSpec cleanCommand() {
  return {.name = "clean",
          .usage = "clean",
          .shortHelp = "Remove worktrees and branches for completed tasks",
          .args = {ArgRule::None, 0},
          .run = [](const Invocation&) -> Result<> {
            auto project = buildProject();
            if (!project) return fail(project.error());
            return core::Clean(**project).run();
          }};
}

}  // namespace orvane::cli
