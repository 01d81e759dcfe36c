// Constructors of the commands whose behaviour lives in the command line
// itself; each is defined in its own cmd_<name>.cpp.
#pragma once

#include "cli/command.h"

namespace orvane::cli {

inline constexpr const char* kOrchestratorHelp =
    "orchestrator pane as `kind:handle` (e.g. cmux:workspace:7, tmux:main)";

CommandSpec versionCommand();
CommandSpec dispatchCommand();
CommandSpec followUpCommand();
CommandSpec reviewCommand();
CommandSpec discardCommand();
CommandSpec cleanCommand();
CommandSpec approveCommand();
CommandSpec pathCommand();
CommandSpec logsCommand();
CommandSpec lintCommand();
CommandSpec startCommand();
CommandSpec stopCommand();
CommandSpec watchCommand();
CommandSpec resolveHostCommand();
CommandSpec initCommand();
CommandSpec doctorCommand();
CommandSpec uninstallCommand();
CommandSpec bugCommand();
CommandSpec subscribeCommand();
CommandSpec openCommand();
CommandSpec openDesktopCommand();

}  // namespace orvane::cli
