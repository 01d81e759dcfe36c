/*
 * Registers the logs command: it builds the project, takes the home directory from its deps, and
 * prints the last --lines lines of the debug log (50 by default). When that text is empty it
 * prints a notice instead.
 */
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/engine.h"

namespace orvane::cli {

CommandSpec logsCommand() {
  return {.name = "logs",
          .usage = "logs",
          .shortHelp = "Show debug logs (~/.orvane/debug.log)",
          .args = {ArgRule::None, 0},
          .flags = {{"lines", 0, FlagKind::Int, "number of trailing lines to show", 50}},
          .run = [](const Invocation& inv) -> Result<> {
            auto project = buildProject();
            if (!project) return fail(project.error());
            std::string text = readLogs((*project)->deps().home, inv.integer("lines"));
            fmt::print("{}\n", text.empty() ? "No orvane logs found." : text);
            return {};
          }};
}

}  // namespace orvane::cli
