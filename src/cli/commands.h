// Constructors of the commands whose behaviour lives in the command line
// itself; each is defined in its own cmd_<name>.cpp.
#pragma once

#include "cli/command.h"

namespace orvane::cli {

CommandSpec versionCommand();
CommandSpec pathCommand();
CommandSpec logsCommand();
CommandSpec lintCommand();

}  // namespace orvane::cli
