/*
 * Builds the init command spec, whose long help documents the runtimes probed, the config file and
 * the prelude override. The run step forwards only the --force and --update flags to
 * setup::runInit, together with an interactive setting taken from whether stdin is a terminal.
 * Nothing else is decided in this file.
 */
#include "cli/commands.h"
#include "cli/ui.h"
#include "setup/init.h"

namespace orvane::cli {
namespace {

// Printed as the command's long help. This text is the only place here that names the runtime
// folders, the config path and the prelude file, since the run step itself passes only two flags
// and the interactive setting on.
constexpr const char* kInitLongHelp =
    R"(Probe the machine for known coding-agent runtimes and multiplexers,
record the user's choices (runner, agents, which runtimes host the skill)
in ~/.orvane/config.yaml, and install the orvane skill set into each
selected runtime.

Run with no flags to launch the interactive wizard (pre-filled from any
existing config — press Enter to keep a current answer). Run with
--update to refresh skills and template defaults from the new binary
non-interactively while preserving your runner and agent choices.

Detected runtimes (each is skipped silently if its folders are absent):

  Claude Code   ~/.claude/skills/orvane-*/SKILL.md
  Open Code     ~/.config/opencode/skills/orvane-*/SKILL.md
                ~/.config/opencode/commands/orvane-*.md
  Codex         ~/.agents/skills/orvane-*/SKILL.md   (found by ~/.agents or ~/.codex;
                invoke a skill as $orvane-<name>)
  Pi            ~/.agents/skills/orvane-*/SKILL.md   (found by ~/.agents or ~/.pi)
                ~/.pi/agent/prompts/orvane-*.md

Use --force to overwrite files that already exist (skipped otherwise so
user edits survive).

Prompt prelude override

Every dispatched task prompt is prefixed with an embedded guardrail
prelude (commit before [?], stay on the branch, never edit TODO.md in
the worktree, use the project's lint/format gate, etc.). To customise
it per machine, create:

  ~/.orvane/prelude.md

When that file exists it replaces the embedded default verbatim — it
does not append. Delete it to fall back to the built-in prelude.)";

}  // namespace

// Positional arguments are accepted under ArgRule::Any, but the run step never reads them.
CommandSpec initCommand() {
  return {.name = "init",
          .usage = "init",
          .shortHelp =
              "Configure machine-level defaults and install orvane skills across Claude Code, "
              "Open Code, Pi, and Codex",
          .longHelp = kInitLongHelp,
          .args = {ArgRule::Any, 0},
          .flags = {{"force", 'f', FlagKind::Bool, "overwrite existing skill files"},
                    {"update", 0, FlagKind::Bool,
                     "non-interactively refresh skills and template defaults, preserving "
                     "runner/agent choices"}},
          .run = [](const Invocation& inv) -> Result<> {
            // The interactive option comes from stdin being a terminal, independent of --force and
            // --update, which are passed through exactly as set.
            return setup::runInit({.force = inv.flag("force"), .update = inv.flag("update")},
                                  {.interactive = stdinIsTerminal()});
          }};
}

}  // namespace orvane::cli
