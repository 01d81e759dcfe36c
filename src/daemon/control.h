// The daemon's control socket, <orvane dir>/daemon-<port>.sock: its
// existence marks that a daemon owns the port, a stale one left by a killed
// daemon is recovered, and its one-line JSON protocol ({"op":"shutdown"})
// stops the daemon.
// Threading: ControlServer accepts on a thread of its own and serves each
// connection on its own thread (base/accept_loop.h); stop() waits for them. sendShutdown and
// acquireSocket are plain blocking calls.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/accept_loop.h"
#include "base/debuglog.h"
#include "base/error.h"
#include "base/fd.h"

namespace orvane::daemon {

extern const Error ErrDaemonRunning;  // "daemon already running"
extern const Error ErrNoDaemon;       // "no daemon listening at socket"

// <dir>/daemon-<port>.sock
std::string socketPath(const std::string& dir, int port);

// Listens on the Unix socket at `path`; recovers a stale socket file (no one
// answers on it). ErrDaemonRunning when a live daemon owns it; otherwise
// "remove stale socket %s: %w", "rebind %s after stale removal: %w" or
// "listen %s: %w".
Result<UniqueFd> acquireSocket(const std::string& path);

// Whether something accepts connections on the Unix socket at `path`.
bool socketAccepts(const std::string& path, std::chrono::milliseconds limit);

// The answer to one request line of the control protocol: the reply line
// (newline included) and whether the daemon is to stop. Never throws,
// whatever bytes the line holds.
struct ControlAnswer {
  std::string reply;
  bool shutdown = false;
};
ControlAnswer answerControlLine(std::string_view line);

class ControlServer {
 public:
  // Serves `listener` until stop(): each connection may send one request
  // line of at most 64 KiB within 2 s (a longer one is answered with an
  // error, unread); "shutdown" is answered and then `shutdown` is called.
  // A few connections are served at once; more are closed unanswered.
  ControlServer(UniqueFd listener, std::function<void()> shutdown, Logger logf);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops accepting and waits for open exchanges (at most their 2 s).
  void stop();

 private:
  void serve(UniqueFd conn);

  std::function<void()> shutdown_;
  Logger logf_;
  AcceptLoop loop_;
  std::jthread thread_;  // runs loop_; after it, so started last
  std::once_flag stopOnce_;
};

// Asks the daemon at `path` to stop. ErrNoDaemon when nothing listens
// there; "write shutdown: %w", "read shutdown reply: %w", "daemon rejected
// shutdown: %s".
Result<> sendShutdown(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace orvane::daemon
