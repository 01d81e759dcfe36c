#include "cli/commands.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/help.h"

namespace orvane::cli {
namespace {

constexpr const char* kInitLongHelp =
    R"(Probe the machine for known coding-agent runtimes and multiplexers,
record the user's choices (runner, agents, which runtimes host the skill)
in ~/.orvane/config.yaml, and install the orvane skill set into each
selected runtime.

Run with no flags to launch the interactive wizard (pre-filled from any
existing config — press Enter to keep a current answer). Run with
--update to refresh skills and template defaults from the new binary
non-interactively while preserving your runner and agent choices.

Detected runtimes (each is skipped silently if the probe dir is absent):

  Claude Code   ~/.claude/skills/orvane-*/SKILL.md
  Open Code     ~/.config/opencode/skills/orvane-*/SKILL.md
                ~/.config/opencode/commands/orvane-*.md
  Codex         ~/.agents/skills/orvane-*/SKILL.md
  Pi            ~/.agents/skills/orvane-*/SKILL.md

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

constexpr const char* kUninstallLongHelp =
    R"(Remove the skills + commands that `orvane init` installed.

Mirrors init's runtime detection — only deletes files under the directories
where init would write:

  ~/.claude/skills/orvane-*/
  ~/.config/opencode/skills/orvane-*/
  ~/.config/opencode/commands/orvane-*.md
  ~/.agents/skills/orvane-*/

The runtime dirs themselves (~/.claude, ~/.config/opencode,
~/.agents) are preserved. User state under ~/.orvane (tasks meta, debug log) is also left
alone — wipe it by hand if you want a fully clean slate.

A y/N prompt fires when stdin is a TTY; non-interactive runs (hooks, scripts,
piped stdin) proceed without prompting. --yes / -y skips the prompt.)";

constexpr const char* kDoctorLongHelp =
    R"(Run a battery of checks over the orvane setup and print a pass/fail
summary. Use it to self-diagnose a missing multiplexer, a daemon that is
not running, a dead router, an unregistered orchestrator or stale skills.)";

// A command whose behaviour is not in this build yet: declared in full so the
// table, help and completion are complete, but running it fails clearly.
CommandSpec pending(std::string name, std::string usage, std::string shortHelp, ArgSpec args,
                    std::vector<FlagSpec> flags = {}, std::string longHelp = {}) {
  return {.name = std::move(name),
          .usage = std::move(usage),
          .shortHelp = std::move(shortHelp),
          .longHelp = std::move(longHelp),
          .args = args,
          .flags = std::move(flags)};
}

CommandSpec buildRoot() {
  CommandSpec root{.name = "orvane",
                   .usage = "orvane",
                   .shortHelp = "TODO.md CLI - Agentic task manager",
                   .args = {ArgRule::None, 0}};
  auto& subs = root.subcommands;
  subs.push_back(approveCommand());
  subs.push_back(pending("bug", "bug \"<description>\"",
                         "File a GitHub issue with auto-collected context", {ArgRule::Any, 0}));
  subs.push_back(cleanCommand());
  subs.push_back(completionCommand());
  subs.push_back(discardCommand());
  subs.push_back(dispatchCommand());
  subs.push_back(
      pending("doctor", "doctor",
              "Diagnose the orvane setup — daemon, router, orchestrator, queue, config, and skills",
              {ArgRule::None, 0}, {}, kDoctorLongHelp));
  subs.push_back(followUpCommand());
  subs.push_back(helpCommand());
  subs.push_back(
      pending("init", "init",
              "Configure machine-level defaults and install orvane skills across Claude Code, Open "
              "Code, Pi, and Codex",
              {ArgRule::Any, 0},
              {{"force", 'f', FlagKind::Bool, "overwrite existing skill files"},
               {"update", 0, FlagKind::Bool,
                "non-interactively refresh skills and template defaults, preserving runner/agent "
                "choices"}},
              kInitLongHelp));
  subs.push_back(lintCommand());
  subs.push_back(logsCommand());

  CommandSpec open =
      pending("open", "open", "Open the backlog, browser board, or terminal board surface",
              {ArgRule::None, 0});
  open.subcommands.push_back(pending(
      "browser", "browser", "Open the board in your local browser (requires `/orvane-start` first)",
      {ArgRule::None, 0}));
  open.subcommands.push_back(
      pending("desktop", "desktop",
              "Open the board in a Chromium app window (requires `/orvane-start` first)",
              {ArgRule::None, 0}));
  open.subcommands.push_back(
      pending("tui", "tui", "Open the terminal Board surface (requires `/orvane-start` first)",
              {ArgRule::None, 0}));
  subs.push_back(std::move(open));

  subs.push_back(pathCommand());
  subs.push_back(resolveHostCommand());
  subs.push_back(reviewCommand());
  subs.push_back(startCommand());
  subs.push_back(stopCommand());
  subs.push_back(pending("subscribe", "subscribe <email>",
                         "Subscribe an email for orvane tips & best practices",
                         {ArgRule::Exactly, 1}));
  subs.push_back(pending("uninstall", "uninstall",
                         "Remove orvane skills installed by `orvane init`", {ArgRule::None, 0},
                         {{"yes", 'y', FlagKind::Bool, "skip the y/N prompt"}},
                         kUninstallLongHelp));
  subs.push_back(versionCommand());
  subs.push_back(watchCommand());
  return root;
}

}  // namespace

const CommandSpec& rootCommand() {
  static const CommandSpec root = buildRoot();
  return root;
}

bool Invocation::flag(const std::string& name) const {
  auto it = bools.find(name);
  return it != bools.end() && it->second;
}

const std::string& Invocation::str(const std::string& name) const {
  static const std::string empty;
  auto it = strings.find(name);
  return it == strings.end() ? empty : it->second;
}

int Invocation::integer(const std::string& name) const {
  auto it = ints.find(name);
  return it == ints.end() ? 0 : it->second;
}

Result<> checkArgs(const ArgSpec& spec, const std::vector<std::string>& args,
                   const std::string& path) {
  const int n = static_cast<int>(args.size());
  switch (spec.rule) {
    case ArgRule::None:
      if (n > 0) return fail(fmt::format("unknown command {} for {}", quote(args[0]), quote(path)));
      break;
    case ArgRule::AtMost:
      if (n > spec.count) {
        return fail(fmt::format("accepts at most {} arg(s), received {}", spec.count, n));
      }
      break;
    case ArgRule::AtLeast:
      if (n < spec.count) {
        return fail(fmt::format("requires at least {} arg(s), only received {}", spec.count, n));
      }
      break;
    case ArgRule::Exactly:
      if (n != spec.count) {
        return fail(fmt::format("accepts {} arg(s), received {}", spec.count, n));
      }
      break;
    case ArgRule::Any:
      break;
  }
  return {};
}

}  // namespace orvane::cli
