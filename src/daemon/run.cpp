#include "daemon/run.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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

// The control socket file while it is ours: removed at the end only if it
// still is, since once we stop answering a new daemon may already have
// replaced it with its own.
class OwnSocketFile {
 public:
  explicit OwnSocketFile(std::string path) : path_(std::move(path)) {
    known_ = ::lstat(path_.c_str(), &own_) == 0;
  }
  ~OwnSocketFile() {
    struct stat now {};
    if (known_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == own_.st_dev &&
        now.st_ino == own_.st_ino) {
      ::unlink(path_.c_str());
    }
  }
  OwnSocketFile(const OwnSocketFile&) = delete;
  OwnSocketFile& operator=(const OwnSocketFile&) = delete;

 private:
  std::string path_;
  struct stat own_ {};
  bool known_ = false;
};

// The stop signals, blocked in this thread (so that every thread started
// later inherits the block) and read from a signalfd; the caller's mask is
// restored at the end.
class StopSignals {
 public:
  explicit StopSignals(const std::vector<int>& signals) {
    sigset_t set = setOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    if (!signals.empty()) fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  [[nodiscard]] int fd() const { return fd_ ? fd_.get() : -1; }

 private:
  sigset_t previous_;
  UniqueFd fd_;
};

Result<> checkOptions(const Options& o) {
  // A fixed text that callers match: keep it word for word.
  if (o.port <= 0) return fail("daemon.Run: Port is required");
  if (o.stampIdentity.empty()) return fail("daemon.Run: StampIdentity is required");
  if (o.orvaneDir.empty()) return fail("daemon.Run: OrvaneDir is required");
  if (!o.server) return fail("daemon.Run: Server is required");
  return {};
}

// What the daemon owns before it serves: its control socket, then its
// listeners.
struct Acquired {
  UniqueFd control;
  std::unique_ptr<OwnSocketFile> socketFile;
  std::vector<UniqueFd> listeners;
};

Result<Acquired> acquire(const Options& o, const Logger& logf) {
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
  Acquired acquired{std::move(*control), std::make_unique<OwnSocketFile>(sockPath), {}};
  auto listeners = listenLoopbacks(o.port, logf);
  if (!listeners) return fail(listeners.error());
  acquired.listeners = std::move(*listeners);
  return acquired;
}

// The daemon from its first served request to its orderly stop. Members are
// declared in the order they start, so that they are torn down in reverse.
class Daemon {
 public:
  Daemon(Options& o, Logger logf, Acquired acquired)
      : o_(o),
        logf_(std::move(logf)),
        acquired_(std::move(acquired)),
        signals_(o.signals.value_or(std::vector<int>{SIGINT, SIGTERM})),
        reg_(std::make_unique<Registrations>(
            *o.server, o.stampIdentity, o.build, o.gracePeriod, [this] { internal_.fire(); },
            logf_)),
        control_(
            std::move(acquired_.control), [this] { internal_.fire(); }, logf_),
        http_(o.server->handler(), httpOptions(o)) {}

  // Routes, then the accept loop, then the announcement and the wait for
  // the port to accept.
  void serve() {
    reg_->attach();
    serving_ = std::jthread([this, fds = std::move(acquired_.listeners)]() mutable {
      auto r = http_.serve(std::move(fds));
      {
        std::lock_guard lock(resultMu_);
        serveResult_ = r;
      }
      served_.fire();
    });
    stopServing_.emplace(http_);
    logf_(fmt::format("orvane daemon: http://127.0.0.1:{} (pid {})", o_.port, ::getpid()));
    dbg::info(logf_, "daemon", "lifecycle", "action=start port={} pid={} stamp={}", o_.port,
              ::getpid(), o_.stampIdentity);
    if (o_.listenStarted) {
      listenWaiter_ = std::jthread([port = o_.port, started = o_.listenStarted] {
        if (waitListening(port, 2s)) started->fire();
      });
    }
  }

  // Until the accept loop fails, a shutdown is asked for (from outside, by
  // the control socket or the grace timer) or a stop signal arrives; only
  // the first is an error.
  Result<> wait() {
    for (;;) {
      pollfd fds[4] = {{served_.fd(), POLLIN, 0},
                       {o_.shutdown ? o_.shutdown->fd() : -1, POLLIN, 0},
                       {internal_.fd(), POLLIN, 0},
                       {signals_.fd(), POLLIN, 0}};
      int n = ::poll(fds, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno).wrap("wait for shutdown"));
      }
      if (fds[0].revents & POLLIN) return serverEnded();
      if (fds[1].revents & POLLIN)
        return stopping("daemon: external shutdown requested", "external");
      if (fds[2].revents & POLLIN) return stopping("daemon: shutdown requested", "internal");
      if ((fds[3].revents & POLLIN) && signalReceived()) return {};
    }
  }

  // Shutdown is bounded whatever handlers do: requests still running after
  // 2 s are abandoned to the process's end.
  void stop() {
    if (!http_.shutdown(2s)) {
      logf_(fmt::format("daemon: abandoning {} connection(s) still open after 2s",
                        http_.activeConnections()));
      http_.abandonRunning();
      if (o_.abandoned) *o_.abandoned = true;
      // An abandoned registration may still be inside the registrations.
      reg_->stopTimer();
      (void)reg_.release();
    }
    o_.server->close();
    served_.wait(500ms);
    serving_.join();
    if (listenWaiter_.joinable()) listenWaiter_.join();
    if (reg_) reg_->stopTimer();
    control_.stop();
  }

 private:
  static server::HttpServerOptions httpOptions(const Options& o) {
    server::HttpServerOptions options;
    options.checkPeer = net::checkClient;
    if (o.http) options = *o.http;
    // Refused connections go to the debug log, as the request log does.
    if (!options.logger) options.logger = o.server->logger();
    return options;
  }

  Result<> serverEnded() {
    std::lock_guard lock(resultMu_);
    Error err = serveResult_ ? Error("http: Server closed unexpectedly") : serveResult_.error();
    logf_(fmt::format("daemon: http server returned: {}", err.message()));
    dbg::error(logf_, "daemon", "lifecycle", "action=stop reason=http_error err={}", err.message());
    return fail(err);
  }

  Result<> stopping(std::string_view line, std::string_view reason) {
    logf_(line);
    dbg::info(logf_, "daemon", "lifecycle", "action=stop reason={}", reason);
    return {};
  }

  // False when the signalfd had nothing whole to read.
  bool signalReceived() {
    signalfd_siginfo info{};
    if (::read(signals_.fd(), &info, sizeof info) != sizeof info) return false;
    std::string name = signalName(static_cast<int>(info.ssi_signo));
    logf_(fmt::format("daemon: received {}", name));
    dbg::info(logf_, "daemon", "lifecycle", "action=stop reason=signal signal={}", name);
    return true;
  }

  // However the daemon is left, the accept loop is stopped before `serving_`
  // is joined, so the join cannot hang.
  struct StopServing {
    server::HttpServer& http;
    ~StopServing() { http.shutdown(0ms); }
  };

  Options& o_;
  const Logger logf_;
  Acquired acquired_;
  StopSignals signals_;
  Trigger internal_;
  std::unique_ptr<Registrations> reg_;
  ControlServer control_;
  server::HttpServer http_;
  Trigger served_;
  std::mutex resultMu_;
  Result<> serveResult_;
  std::jthread serving_;
  std::optional<StopServing> stopServing_;
  std::jthread listenWaiter_;
};

}  // namespace

void blockStopSignals() {
  sigset_t set = setOf({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<> run(Options o) {
  if (auto ok = checkOptions(o); !ok) return ok;
  const Logger logf = o.logf ? o.logf : [](std::string_view) {};
  auto acquired = acquire(o, logf);
  if (!acquired) return fail(acquired.error());
  Daemon daemon(o, logf, std::move(*acquired));
  daemon.serve();
  auto result = daemon.wait();
  daemon.stop();
  return result;
}

}  // namespace orvane::daemon
