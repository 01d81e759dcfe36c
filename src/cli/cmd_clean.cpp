#include "cli/commands.h"
#include "cli/engine.h"

namespace orvane::cli {

CommandSpec cleanCommand() {
  return {.name = "clean",
          .usage = "clean",
          .shortHelp = "Remove worktrees and branches for completed tasks",
          .args = {ArgRule::None, 0},
          .run = [](const Invocation&) -> Result<> {
            auto engine = newCleaner();
            if (!engine) return fail(engine.error());
            return (*engine)->clean();
          }};
}

}  // namespace orvane::cli
