#include <fmt/format.h>

#include "base/debuglog.h"
#include "base/paths.h"
#include "cli/commands.h"

namespace orvane::cli {

CommandSpec logsCommand() {
  return {.name = "logs",
          .usage = "logs",
          .shortHelp = "Show debug logs (~/.orvane/debug.log)",
          .args = {ArgRule::None, 0},
          .flags = {{"lines", 0, FlagKind::Int, "number of trailing lines to show", 50}},
          .run = [](const Invocation& inv) -> Result<> {
            auto home = paths::home();
            if (!home) return fail(home.error().wrap("resolve home"));
            std::string text = readLogs(*home, inv.integer("lines"));
            fmt::print("{}\n", text.empty() ? "No orvane logs found." : text);
            return {};
          }};
}

}  // namespace orvane::cli
