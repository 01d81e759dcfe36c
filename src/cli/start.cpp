// The command side of `start` and `stop`: finding the chat's pane, spawning
// the daemon child and the background router, and stopping daemons.
#include "cli/start.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/project.h"
#include "core/orchestrator.h"
#include "daemon/control.h"
#include "daemon/port.h"
#include "daemon/stamp.h"
#include "daemon/start_stop.h"
#include "net/daemon_client.h"
#include "router/pidfile.h"
#include "router/router.h"
#include "runners/probe.h"

namespace orvane::cli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Trims the process-wide setting in place. A non-empty value is only checked by parsing it and is
// kept as given. An empty one is filled from the runner probe as kind and handle joined by a
// colon, so kind tmux and handle h give "tmux:h".
Result<> ensureStartOrchestrator(const std::string& chatEnv) {
  std::string& setting = orchestratorSetting();
  setting = std::string(trimSpace(setting));
  if (!setting.empty()) {
    if (auto host = core::parseOrchestrator(setting); !host) {
      return fail(host.error().wrap("--orchestrator"));
    }
    return {};
  }
  auto found = runners::probe(runners::defaultProbeExec, {});
  // Either part being empty means the probe found no pane; chatEnv only names the chat in the
  // message.
  if (found.kind.empty() || found.handle.empty()) {
    return fail(fmt::format(
        "could not resolve orchestrator pane for {} — run `orvane resolve-orchestrator-host` "
        "from this chat pane and ensure it prints cmux:<handle> or tmux:<handle>",
        chatEnv));
  }
  setting = found.kind + ":" + found.handle;
  return {};
}

// Fails early when this program's own path is unknown, then spawns on the derived port.
Result<std::string> spawnDetachedChild() {
  if (auto self = proc::selfPath(); !self) return fail(self.error());
  return spawnDetachedChildOnPort(daemon::derivedPort());
}

Result<std::string> spawnDetachedChildOnPort(int port) {
  auto self = proc::selfPath();
  if (!self) return fail(self.error());
  // A daemon that already answers is reused: no child is spawned, but the project is still
  // registered so the caller gets its slug.
  if (daemon::daemonAnswers(port)) {
    auto slug = registerCwd(port);
    if (!slug) return slug;
    fmt::print("orvane daemon: http://127.0.0.1:{} (already running)\n", port);
    return slug;
  }
  // The child runs `start` again, and is given --orchestrator only when the setting is non-blank.
  std::vector<std::string> args{"start"};
  if (!trimSpace(orchestratorSetting()).empty()) {
    args.push_back("--orchestrator");
    args.push_back(orchestratorSetting());
  }
  auto pid = daemon::spawnDaemon(*self, args, port);
  if (!pid) return fail(pid.error());
  // The project is registered here, after the spawn. A failure names the child's pid, and nothing
  // here stops that child.
  auto slug = registerCwd(port);
  if (!slug) {
    return fail(
        slug.error().wrap(fmt::format("daemon started (pid {}) but registering cwd failed", *pid)));
  }
  fmt::print("orvane daemon: http://127.0.0.1:{} (pid {})\n", port, *pid);
  return slug;
}

// One GET with a 500 ms timeout. A transport error, a non-200 status and an undecodable body are
// each reported as a separate failure; only a decoded reply yields canDispatch.
Result<bool> routerCanDispatch(int port, const std::string& slug) {
  auto reply =
      net::DaemonClient(net::DaemonClient::projectUrl(port, slug), net::loopbackTransport(), 500ms)
          .orchestrator();
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(fmt::format("GET /orchestrator: {}", reply->status));
  if (!reply->value) return fail(reply->value.error().wrap("decode orchestrator reply"));
  return reply->value->canDispatch;
}

Result<> spawnBackgroundRouter(const std::string& slug) {
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  const int port = daemon::daemonPort();
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error());
  // The log is named by the slug: slug "web" logs to router-web.log in the orvane directory.
  const std::string logPath = files::joinPath(*dir, "router-" + slug + ".log");
  if (auto made = files::makeDirs(*dir, 0700); !made) {
    return fail(made.error().wrap("create router log dir"));
  }
  // Truncation starts a fresh log, so the readiness scan cannot find an earlier router's ready
  // line. The same descriptor becomes the router's stdout and stderr.
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return fail(errors::lastErrno().wrap("open router log"));
  auto self = proc::selfPath();
  if (!self) return fail(self.error());
  // The router is this program's `watch` command, given the cwd, slug and daemon port.
  auto pid =
      proc::spawn({*self, "watch", "--cwd", *cwd, "--slug", slug, "--port", std::to_string(port)},
                  {.stdoutFd = log.get(), .stderrFd = log.get(), .session = proc::Session::New});
  if (!pid) return fail(pid.error().wrap("start background router"));

  // waitRouterReady: this router has polled (its log says so: the daemon
  // counts a router alive as soon as a chat registers, before any polls),
  // the daemon sees it alive, and it is still running. Replacing an older
  // router can take up to 2 s before the first poll.
  Result<> ready = fail(fmt::format("router did not become ready within 5s (log {})", logPath));
  auto polled = [&] {
    auto text = files::readFile(logPath);
    return text && text->find(router::kReadyLine) != std::string::npos;
  };
  // The loop runs rounds every 100 ms until 5 s have passed, checking first for an exit and then
  // for readiness.
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    // Either a finished wait or a dead pid ends the wait, and the log text is quoted in the error.
    if (proc::waitExit(*pid, 0ms) || !proc::alive(*pid)) {
      auto text = files::readFile(logPath);
      ready = fail(
          fmt::format("router exited before it became ready: {}", text ? trimSpace(*text) : ""));
      break;
    }
    // The daemon is asked only once the log shows the ready line. A missing line, a failed query
    // or a false reply all mean waiting on.
    if (auto can = polled() ? routerCanDispatch(port, slug) : false; can && *can) {
      ready = {};
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // On any failure the router is killed and reaped for up to 1 s, so no half-started router stays
  // behind.
  if (!ready) {
    ::kill(*pid, SIGKILL);
    proc::waitExit(*pid, 1s);
    return ready;
  }
  fmt::print("orvane router: background pid {} (log {})\n", *pid, logPath);
  return {};
}

// Stops the daemon on the derived port through its control socket in the orvane directory. That
// port's routers are stopped whatever the outcome, including when no daemon was listening.
Result<> runStop() {
  const int port = daemon::derivedPort();
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error());
  const std::string path = daemon::socketPath(*dir, port);
  auto stopped = daemon::stopDaemon(path);
  if (!stopped) return fail(stopped.error().wrap("shutdown via " + path));
  // Its routers would only poll a port that anyone may take next.
  router::stopRouters(*dir, port);
  // Any outcome other than Stopped is reported as no daemon listening.
  if (*stopped == daemon::StopOutcome::Stopped) {
    fmt::print("orvane: stopped daemon on :{}\n", port);
  } else {
    fmt::print("orvane: no daemon listening — nothing to stop\n");
  }
  return {};
}

// Walks every control socket in the orvane directory. A failed shutdown is printed and skipped so
// the rest are still stopped, and the command succeeds regardless.
Result<> runStopAll() {
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error());
  auto sockets = daemon::controlSockets(*dir);
  if (!sockets) return fail(sockets.error());
  if (sockets->empty()) {
    fmt::print("orvane: no control sockets — no daemons to stop\n");
    return {};
  }
  for (const auto& socket : *sockets) {
    // A socket whose name yields no port is skipped, and no routers are touched for it.
    if (!socket.port) {
      fmt::print(stderr, "orvane: skipping unrecognised socket {}\n", socket.name);
      continue;
    }
    auto stopped = daemon::stopDaemon(socket.path);
    if (!stopped) {
      fmt::print(stderr, "orvane: shutdown :{} failed: {}\n", *socket.port,
                 stopped.error().message());
      continue;
    }
    router::stopRouters(*dir, *socket.port);
    // Any outcome other than Stopped leaves the socket file unlinked as stale.
    if (*stopped == daemon::StopOutcome::Stopped) {
      fmt::print("orvane: stopped daemon on :{}\n", *socket.port);
    } else {
      ::unlink(socket.path.c_str());
      fmt::print("orvane: cleaned stale socket on :{}\n", *socket.port);
    }
  }
  return {};
}

}  // namespace orvane::cli
