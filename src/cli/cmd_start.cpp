/*
 * Registers start and stop. start records --orchestrator, then runs the daemon in this process
 * when it is the spawned child or --foreground is set. Otherwise it checks for a multiplexer and a
 * config, and bootstraps the orchestrator when a chat environment is detected. It then spawns the
 * detached daemon child and, only in a chat environment, a background router for the returned
 * slug. stop stops this tree's daemon, or every daemon with --all.
 */
#include <fmt/format.h>

#include <cstdio>

#include "base/process.h"
#include "cli/commands.h"
#include "cli/start.h"
#include "core/assembly.h"
#include "daemon/start_stop.h"

namespace orvane::cli {

CommandSpec startCommand() {
  return {
      .name = "start",
      .usage = "start",
      .shortHelp =
          "Spawn the daemon (detached) and drain board clicks into the orchestrator's REPL. Use "
          "`orvane open tui` / `orvane open browser` to view the board.",
      .args = {ArgRule::Any, 0},
      .flags = {{"foreground", 'f', FlagKind::Bool, "run daemon in foreground (do not detach)"},
                {"orchestrator", 0, FlagKind::String,
                 "orchestrator pane as `kind:handle` (e.g. cmux:workspace:7). Skills typically "
                 "pass `--orchestrator \"$(orvane resolve-orchestrator-host)\"`."}},
      .run = [](const Invocation& inv) -> Result<> {
        // Set before any branch, including the child check, so every path sees the flag's value.
        orchestratorSetting() = inv.str("orchestrator");
        // The daemon child this command spawns (marked by VANDRO_CHILD=1)
        // runs the daemon itself.
        if (daemon::isStartedChild()) return runDaemon(SelfRegister::No);
        // Foreground passes SelfRegister::Yes, unlike the spawned-child path above.
        if (inv.flag("foreground")) return runDaemon(SelfRegister::Yes);
        if (auto r = core::requireMultiplexer(
                [](const std::string& name) { return proc::lookPath(name).has_value(); });
            !r) {
          return r;
        }
        if (auto r = core::requireConfig(stderr); !r) return r;
        // An empty result means a bare terminal: the warning below is printed and no router is
        // started.
        const std::string chatEnv = detectChatEnv();
        if (!chatEnv.empty()) {
          if (auto r = ensureStartOrchestrator(chatEnv); !r) return r;
        } else {
          std::fputs(
              "warning: `orvane start` was invoked from a bare terminal — no orchestrator "
              "session was bootstrapped.\nFor the full flow (session prompt + board surface), "
              "run `/orvane-start` from inside Claude Code, Open Code, or Pi (`$orvane-start` in "
              "Codex) "
              "instead.\n",
              stderr);
        }
        auto slug = spawnDetachedChild();
        if (!slug) return fail(slug.error());
        if (chatEnv.empty()) return {};
        return spawnBackgroundRouter(*slug);
      }};
}

CommandSpec stopCommand() {
  return {.name = "stop",
          .usage = "stop",
          .shortHelp = "Stop the running orvane daemon for this source tree",
          .args = {ArgRule::Any, 0},
          .flags = {{"all", 0, FlagKind::Bool,
                     "stop every daemon with a control socket under ~/.orvane, regardless of "
                     "source stamp"}},
          .run = [](const Invocation& inv) -> Result<> {
            return inv.flag("all") ? runStopAll() : runStop();
          }};
}

}  // namespace orvane::cli
