/*
 * Registers the version command, which takes no arguments and prints settings::kVersion followed
 * by a newline.
 */
#include <fmt/format.h>

#include "base/settings.h"
#include "cli/commands.h"

namespace orvane::cli {

CommandSpec versionCommand() {
  return {.name = "version",
          .usage = "version",
          .shortHelp = "Print orvane version",
          .args = {ArgRule::None, 0},
          .run = [](const Invocation&) -> Result<> {
            fmt::print("{}\n", settings::kVersion);
            return {};
          }};
}

}  // namespace orvane::cli
