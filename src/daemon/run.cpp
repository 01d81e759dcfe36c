#include "daemon/run.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/control.h"
#include "daemon/listen.h"
#include "daemon/port.h"
#include "net/peer.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  return s ? toLowerAscii(s) : fmt::format("signal {}", sig);
}

sigset_t setOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = setOf({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<> run(Options o) {
  // A fixed text that callers match: keep it word for word.
  if (o.port <= 0) return fail("daemon.Run: Port is required");
  if (o.stampIdentity.empty()) return fail("daemon.Run: StampIdentity is required");
  if (o.orvaneDir.empty()) return fail("daemon.Run: OrvaneDir is required");
  if (!o.server) return fail("daemon.Run: Server is required");
  const Logger logf = o.logf ? o.logf : [](std::string_view) {};

  if (auto made = files::makeDirs(o.orvaneDir, 0700); !made) {
    return fail(made.error().wrap("create orvane dir"));
  }
  const std::string sockPath = socketPath(o.orvaneDir, o.port);
  auto control = acquireSocket(sockPath);
  if (!control) {
    if (errors::is(control.error(), ErrDaemonRunning)) {
      return fail(fmt::format("daemon already running on :{}; run `orvane stop` first", o.port));
    }
    return fail(control.error());
  }
  // Only our own socket file is removed: once we stop answering, a new
  // daemon may already have replaced it with its own.
  struct RemoveSocket {
    std::string path;
    struct stat own {};
    bool known = false;
    ~RemoveSocket() {
      struct stat now {};
      if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == own.st_dev &&
          now.st_ino == own.st_ino) {
        ::unlink(path.c_str());
      }
    }
  } removeSocket{sockPath};
  removeSocket.known = ::lstat(sockPath.c_str(), &removeSocket.own) == 0;

  auto listeners = listenLoopbacks(o.port, logf);
  if (!listeners) return fail(listeners.error());

  // Signals first: every thread started below inherits the block.
  const std::vector<int> signals = o.signals.value_or(std::vector<int>{SIGINT, SIGTERM});
  sigset_t sigs = setOf(signals);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigs, &previous);
  UniqueFd sigFd;
  if (!signals.empty()) sigFd.reset(::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK));
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restoreMask{previous};

  Trigger internal;
  auto shutdown = [&internal] { internal.fire(); };
  auto reg = std::make_unique<RegCoordinator>(*o.server, o.stampIdentity, o.build, o.gracePeriod,
                                              shutdown, logf);
  reg->attach();

  ControlServer controlServer(std::move(*control), shutdown, logf);

  server::HttpServerOptions httpOptions;
  httpOptions.checkPeer = net::checkClient;
  if (o.http) httpOptions = *o.http;
  // Refused connections go to the debug log, as the request log does.
  if (!httpOptions.logger) httpOptions.logger = o.server->logger();
  server::HttpServer http(o.server->handler(), httpOptions);
  Trigger served;
  std::mutex resultMu;
  Result<> serveResult;
  std::jthread serving([&, fds = std::move(*listeners)]() mutable {
    auto r = http.serve(std::move(fds));
    {
      std::lock_guard lock(resultMu);
      serveResult = r;
    }
    served.fire();
  });
  // However run() is left, the accept loop is stopped before `serving` is
  // joined, so the join cannot hang.
  struct StopServing {
    server::HttpServer& http;
    ~StopServing() { http.shutdown(0ms); }
  } stopServing{http};
  logf(fmt::format("orvane daemon: http://127.0.0.1:{} (pid {})", o.port, ::getpid()));
  dbg::info(logf, "daemon", "lifecycle", "action=start port={} pid={} stamp={}", o.port, ::getpid(),
            o.stampIdentity);

  std::jthread listenWaiter;
  if (o.listenStarted) {
    listenWaiter = std::jthread([port = o.port, started = o.listenStarted] {
      if (waitListening(port, 2s)) started->fire();
    });
  }

  // waitForShutdown
  Result<> result;
  for (;;) {
    pollfd fds[4] = {{served.fd(), POLLIN, 0},
                     {o.shutdown ? o.shutdown->fd() : -1, POLLIN, 0},
                     {internal.fd(), POLLIN, 0},
                     {sigFd ? sigFd.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno(errno).wrap("wait for shutdown"));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::lock_guard lock(resultMu);
      Error err = serveResult ? Error("http: Server closed unexpectedly") : serveResult.error();
      logf(fmt::format("daemon: http server returned: {}", err.message()));
      dbg::error(logf, "daemon", "lifecycle", "action=stop reason=http_error err={}",
                 err.message());
      result = fail(err);
      break;
    }
    if (fds[1].revents & POLLIN) {
      logf("daemon: external shutdown requested");
      dbg::info(logf, "daemon", "lifecycle", "action=stop reason=external");
      break;
    }
    if (fds[2].revents & POLLIN) {
      logf("daemon: shutdown requested");
      dbg::info(logf, "daemon", "lifecycle", "action=stop reason=internal");
      break;
    }
    if (fds[3].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sigFd.get(), &info, sizeof info) != sizeof info) continue;
      std::string name = signalName(static_cast<int>(info.ssi_signo));
      logf(fmt::format("daemon: received {}", name));
      dbg::info(logf, "daemon", "lifecycle", "action=stop reason=signal signal={}", name);
      break;
    }
  }

  // Shutdown is bounded whatever handlers do: requests still running after
  // 2 s are abandoned to the process's end.
  if (!http.shutdown(2s)) {
    logf(fmt::format("daemon: abandoning {} connection(s) still open after 2s",
                     http.activeConnections()));
    http.abandonRunning();
    if (o.abandoned) *o.abandoned = true;
    // An abandoned registration may still be inside the coordinator.
    reg->stopTimer();
    (void)reg.release();
  }
  o.server->close();
  served.wait(500ms);
  serving.join();
  if (listenWaiter.joinable()) listenWaiter.join();
  if (reg) reg->stopTimer();
  controlServer.stop();
  return result;
}

}  // namespace orvane::daemon
