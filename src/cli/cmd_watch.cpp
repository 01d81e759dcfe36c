/*
 * Registers watch, the foreground router that relays the daemon's action queue to the
 * orchestrator, and resolve-orchestrator-host. runWatch fills in the working directory, port and
 * slug when they are not given, changes into the directory, and replaces any stale router pid file
 * with its own, removing it on return. It then builds the project and a chat relay and runs the
 * watch loop. The loop's HTTP transport, waits and stop checks, and the relay's typing stop, all
 * share one StopSignal.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/paths.h"
#include "base/test_hooks.h"
#include "cli/commands.h"
#include "cli/daemon_calls.h"
#include "cli/engine.h"
#include "cli/project.h"
#include "core/chat_relay.h"
#include "daemon/port.h"
#include "net/daemon_client.h"
#include "router/pidfile.h"
#include "router/router.h"
#include "router/stop_signal.h"
#include "runners/probe.h"

namespace orvane::cli {
namespace {

// Tests see a closed chat or a deleted project in seconds with short polls.
std::chrono::seconds longPollWait() {
  // Example: a hook of 1500 ms rounds up to 2 s; a hook of zero or less falls back to
  // router::kLongPollWait.
  const auto hook = test_hooks::millis("ORVANE_TEST_POLL_WAIT_MS");
  return hook.count() > 0 ? std::chrono::ceil<std::chrono::seconds>(hook) : router::kLongPollWait;
}

Result<> runWatch(std::string cwd, std::string slug, int port) {
  // Before any thread starts: the stop signals are read from a descriptor,
  // which also cancels a request in flight.
  router::StopSignal stop;
  if (cwd.empty()) {
    auto here = currentDir();
    if (!here) return fail(here.error());
    cwd = *here;
  }
  // The process moves into cwd here, so buildProject below runs with cwd as its working directory.
  if (::chdir(cwd.c_str()) != 0) return fail(errors::lastErrno().wrap("chdir " + cwd));
  if (port == 0) port = daemon::daemonPort();
  // The slug is derived after the port is settled, so projectSlug uses the same port that will be
  // polled.
  if (slug.empty()) {
    auto computed = projectSlug(cwd, {.port = [port] { return port; }});
    if (!computed) return fail(computed.error());
    slug = *computed;
  }
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error());
  const std::string pidPath = files::joinPath(*dir, "router-" + slug + ".pid");
  // A stale router is reaped before this process writes its own pid and port.
  router::reapStaleRouter(pidPath);
  if (auto w = router::writeRouterPidFile(pidPath, port); !w) {
    return fail(w.error().wrap("write router pid file"));
  }
  // Declared only after the write succeeds, so the file is removed on every later return,
  // including failed project builds or home lookups, and after the loop ends.
  struct RemovePid {
    std::string path;
    ~RemovePid() { router::removeRouterPidFile(path); }
  } removePid{pidPath};
  auto project = buildProject();
  if (!project) return fail(project.error());
  core::ChatRelay relay(**project);
  auto home = paths::home();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  // The relay's typing stop reads the same StopSignal as the loop.
  relay.setTypingStop([&stop] { return stop.stopped(); });
  router::LoopDeps deps{
      .http = net::loopbackTransport(stop.fd()),
      .wait = [&stop](std::chrono::milliseconds timeout) { return stop.wait(timeout); },
      .stopped = [&stop] { return stop.stopped(); },
      .projectDir = cwd,
      .longPollWait = longPollWait(),
      .debugLog = newDebugLogger(*home)};
  // Once the loop returns, watch reports success whatever made it stop.
  router::watchLoop(net::DaemonClient::projectUrl(port, slug), relay, deps);
  return {};
}

}  // namespace

CommandSpec watchCommand() {
  return {
      .name = "watch",
      .usage = "watch",
      .shortHelp =
          "Foreground router that drains the daemon's action queue into the orchestrator's REPL",
      .args = {ArgRule::Any, 0},
      .flags = {{"cwd", 0, FlagKind::String, "working directory for Core (default: current dir)"},
                {"slug", 0, FlagKind::String,
                 "project slug to poll (default: basename of main repo)"},
                {"port", 0, FlagKind::Int, "daemon port (default: derived from source stamp)", 0}},
      .run = [](const Invocation& inv) -> Result<> {
        return runWatch(inv.str("cwd"), inv.str("slug"), inv.integer("port"));
      }};
}

CommandSpec resolveHostCommand() {
  return {.name = "resolve-orchestrator-host",
          .usage = "resolve-orchestrator-host",
          .shortHelp = "Probe cmux / tmux to identify the orchestrator pane",
          .longHelp =
              "Prints `<kind>:<handle>` on stdout (e.g. `cmux:workspace:2`) when a multiplexer "
              "can attribute the calling pane, or an empty line otherwise. Exit is always 0 so "
              "skills can `host=$(orvane resolve-orchestrator-host)` and pass `--orchestrator "
              "\"$host\"` through unchanged.",
          .args = {ArgRule::None, 0},
          .run = [](const Invocation&) -> Result<> {
            auto found = runners::probe(runners::defaultProbeExec, {});
            // Both parts must be present; a kind without a handle still prints a blank line.
            if (!found.kind.empty() && !found.handle.empty()) {
              fmt::print("{}:{}\n", found.kind, found.handle);
            } else {
              fmt::print("\n");
            }
            return {};
          }};
}

}  // namespace orvane::cli
