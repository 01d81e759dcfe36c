/*
 * Builds the bug command spec: it turns the free-form arguments into an issue description and
 * files it. A description error stops before anything is filed.
 */
#include "cli/commands.h"
#include "setup/bug.h"

namespace orvane::cli {

CommandSpec bugCommand() {
  return {.name = "bug",
          .usage = "bug \"<description>\"",
          .shortHelp = "File a GitHub issue with auto-collected context",
          .args = {ArgRule::Any, 0},
          .run = [](const Invocation& inv) -> Result<> {
            auto description = setup::bugDescription(inv.args);
            if (!description) return fail(description.error());
            return setup::runBug(*description, {});
          }};
}

}  // namespace orvane::cli
