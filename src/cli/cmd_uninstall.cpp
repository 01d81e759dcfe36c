/*
 * Registers the uninstall command, whose long help lists the directories removed and kept. It asks
 * before removing unless --yes is given, and passes along whether stdin is a terminal.
 */
#include "cli/commands.h"
#include "cli/ui.h"
#include "setup/uninstall.h"

namespace orvane::cli {
namespace {

// Shown as the long help; the y/N behaviour it describes rests on the AskFirst and interactive
// values passed at the run step below.
constexpr const char* kUninstallLongHelp =
    R"(Remove the skills + commands that `orvane init` installed.

Mirrors init's runtime detection — only deletes files under the directories
where init would write:

  ~/.claude/skills/orvane-*/
  ~/.config/opencode/skills/orvane-*/
  ~/.config/opencode/commands/orvane-*.md
  ~/.agents/skills/orvane-*/
  ~/.pi/agent/prompts/orvane-*.md

The runtime dirs themselves (~/.claude, ~/.config/opencode,
~/.agents, ~/.codex, ~/.pi) are preserved. User state under ~/.orvane (tasks meta, debug log) is also left
alone — wipe it by hand if you want a fully clean slate.

A y/N prompt fires when stdin is a TTY; non-interactive runs (hooks, scripts,
piped stdin) proceed without prompting. --yes / -y skips the prompt.)";

}  // namespace

// No positional arguments are allowed; --yes maps to AskFirst::No, and its absence to
// AskFirst::Yes.
CommandSpec uninstallCommand() {
  return {.name = "uninstall",
          .usage = "uninstall",
          .shortHelp = "Remove orvane skills installed by `orvane init`",
          .longHelp = kUninstallLongHelp,
          .args = {ArgRule::None, 0},
          .flags = {{"yes", 'y', FlagKind::Bool, "skip the y/N prompt"}},
          .run = [](const Invocation& inv) -> Result<> {
            // A terminal, not any character device: a script running with
            // /dev/null as input must not be asked (and silently abort).
            return setup::runUninstall(inv.flag("yes") ? setup::AskFirst::No : setup::AskFirst::Yes,
                                       {.interactive = stdinIsTerminal()});
          }};
}

}  // namespace orvane::cli
