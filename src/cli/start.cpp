// The command side of `start` and `stop`: finding the chat's pane, spawning
// the daemon child and the background router, and stopping daemons.
#include "cli/start.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
#include "net/daemon_client.h"
#include "router/pidfile.h"
#include "router/router.h"
#include "runners/probe.h"

namespace orvane::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exit status of `pid` if it ends within `limit`; the child is reaped.
std::optional<int> exitWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;  // not ours to wait for: treat as gone
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A temporary file in $TMPDIR named like "orvane-daemon-*.stderr".
Result<std::pair<UniqueFd, std::string>> stderrCapture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/orvane-daemon-XXXXXX.stderr", tmp && *tmp ? tmp : "/tmp");
  UniqueFd fd(::mkostemps(path.data(), 7, O_CLOEXEC));
  if (!fd) return fail(errors::lastErrno());
  return std::pair{std::move(fd), path};
}

std::optional<int> socketPortOf(std::string_view name) {
  constexpr std::string_view prefix = "daemon-", suffix = ".sock";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = std::stoi(std::string(digits));
  if (port < 1) return std::nullopt;
  return port;
}

}  // namespace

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
  if (found.kind.empty() || found.handle.empty()) {
    return fail(fmt::format(
        "could not resolve orchestrator pane for {} — run `orvane resolve-orchestrator-host` "
        "from this chat pane and ensure it prints cmux:<handle> or tmux:<handle>",
        chatEnv));
  }
  setting = found.kind + ":" + found.handle;
  return {};
}

Result<std::string> spawnDetachedChild() {
  if (auto self = selfPath(); !self) return fail(self.error());
  return spawnDetachedChildOnPort(daemon::derivedPort());
}

Result<std::string> spawnDetachedChildOnPort(int port) {
  auto self = selfPath();
  if (!self) return fail(self.error());
  // A daemon takes its control socket before it listens: without one that
  // answers, nothing runs or starts on this port, and there is no point
  // waiting for it.
  auto dir = paths::orvaneDir();
  bool maybeRunning =
      !dir || daemon::socketAccepts(daemon::socketPath(*dir, port), std::chrono::milliseconds(200));
  if (maybeRunning && daemon::waitListening(port, 500ms)) {
    auto slug = registerCwd(port);
    if (!slug) return slug;
    fmt::print("orvane daemon: http://127.0.0.1:{} (already running)\n", port);
    return slug;
  }

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return fail(errors::lastErrno().wrap("open /dev/null"));
  auto capture = stderrCapture();
  if (!capture) return fail(capture.error().wrap("create stderr capture"));
  struct RemoveCapture {
    std::string path;
    ~RemoveCapture() { ::unlink(path.c_str()); }
  } removeCapture{capture->second};

  std::vector<std::string> argv{*self, "start"};
  if (!trimSpace(orchestratorSetting()).empty()) {
    argv.push_back("--orchestrator");
    argv.push_back(orchestratorSetting());
  }
  // VANDRO_CHILD: a fixed name other tools rely on (see cmd_start.cpp).
  auto env = proc::environWithout({"VANDRO_CHILD"});
  env.push_back("VANDRO_CHILD=1");
  auto pid = proc::spawn(argv, {.env = env,
                                .stdinFd = devNull.get(),
                                .stdoutFd = devNull.get(),
                                .stderrFd = capture->first.get(),
                                .session = proc::Session::New});
  if (!pid) return fail(pid.error().wrap("spawn detached"));

  if (exitWithin(*pid, 300ms)) {
    auto text = files::readFile(capture->second);
    std::string said = text ? std::string(trimSpace(*text)) : "";
    if (!said.empty()) return fail("daemon exited immediately: " + said);
    return fail(fmt::format(
        "daemon exited immediately (port :{} may already be in use — try `orvane stop`)", port));
  }
  if (!daemon::waitListening(port, 2s)) {
    ::kill(*pid, SIGKILL);
    exitWithin(*pid, 1s);
    return fail(fmt::format("daemon did not start listening on :{} within timeout", port));
  }
  auto slug = registerCwd(port);
  if (!slug) {
    return fail(
        slug.error().wrap(fmt::format("daemon started (pid {}) but registering cwd failed", *pid)));
  }
  fmt::print("orvane daemon: http://127.0.0.1:{} (pid {})\n", port, *pid);
  return slug;
}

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
  const std::string logPath = files::joinPath(*dir, "router-" + slug + ".log");
  if (auto made = files::makeDirs(*dir, 0700); !made) {
    return fail(made.error().wrap("create router log dir"));
  }
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return fail(errors::lastErrno().wrap("open router log"));
  auto self = selfPath();
  if (!self) return fail(self.error());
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
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    if (exitWithin(*pid, 0ms) || !processAlive(*pid)) {
      auto text = files::readFile(logPath);
      ready = fail(
          fmt::format("router exited before it became ready: {}", text ? trimSpace(*text) : ""));
      break;
    }
    if (auto can = polled() ? routerCanDispatch(port, slug) : false; can && *can) {
      ready = {};
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    ::kill(*pid, SIGKILL);
    exitWithin(*pid, 1s);
    return ready;
  }
  fmt::print("orvane router: background pid {} (log {})\n", *pid, logPath);
  return {};
}

Result<> runStop() {
  const int port = daemon::derivedPort();
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error());
  const std::string path = daemon::socketPath(*dir, port);
  auto stopped = daemon::sendShutdown(path, 3s);
  if (stopped || errors::is(stopped.error(), daemon::ErrNoDaemon)) {
    // Its routers would only poll a port that anyone may take next.
    router::stopRouters(*dir, port);
  }
  if (stopped) {
    fmt::print("orvane: stopped daemon on :{}\n", port);
    return {};
  }
  if (errors::is(stopped.error(), daemon::ErrNoDaemon)) {
    fmt::print("orvane: no daemon listening — nothing to stop\n");
    return {};
  }
  return fail(stopped.error().wrap("shutdown via " + path));
}

Result<> runStopAll() {
  auto dir = paths::orvaneDir();
  if (!dir) return fail(dir.error());
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir->c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with("daemon-") && name.ends_with(".sock")) names.emplace_back(name);
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    return fail(errors::lastErrno().wrap("glob sockets"));
  }
  if (names.empty()) {
    fmt::print("orvane: no control sockets — no daemons to stop\n");
    return {};
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto port = socketPortOf(name);
    if (!port) {
      fmt::print(stderr, "orvane: skipping unrecognised socket {}\n", name);
      continue;
    }
    const std::string path = files::joinPath(*dir, name);
    auto stopped = daemon::sendShutdown(path, 3s);
    if (stopped || errors::is(stopped.error(), daemon::ErrNoDaemon)) {
      router::stopRouters(*dir, *port);
    }
    if (stopped) {
      fmt::print("orvane: stopped daemon on :{}\n", *port);
    } else if (errors::is(stopped.error(), daemon::ErrNoDaemon)) {
      ::unlink(path.c_str());
      fmt::print("orvane: cleaned stale socket on :{}\n", *port);
    } else {
      fmt::print(stderr, "orvane: shutdown :{} failed: {}\n", *port, stopped.error().message());
    }
  }
  return {};
}

}  // namespace orvane::cli
