// Finding the daemon a command should talk to: the listen probe and the port
// lookup that prefers this build's daemon and falls back to any other live
// daemon of the user. Thread-safe; daemonPort() is computed once per process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace orvane::daemon {

// Whether 127.0.0.1:port accepts a TCP connection before `timeout` runs out,
// trying every 20 ms with a 100 ms limit per attempt, and at least once.
// Ports outside 1-65535 are never listening.
bool waitListening(int port, std::chrono::milliseconds timeout);

// What the port lookup needs from the outside world.
struct PortLookup {
  // This build's port, from its source stamp.
  std::function<int()> derivedPort;
  std::function<bool(int, std::chrono::milliseconds)> listening = waitListening;
  // The per-user directory holding the daemons' control sockets.
  std::function<Result<std::string>()> orvaneDir;
  // Whether a daemon answers on a control socket. A daemon takes its socket
  // before it listens on TCP, so without an answer no daemon of that port is
  // running or starting, and waiting for its port would be wasted time.
  std::function<bool(const std::string& socketPath)> controlAnswers;
};

// The derived port when something listens there (500 ms); else the first
// "daemon-<port>.sock" in the per-user directory, in name order, whose port
// listens (200 ms each); else the derived port. A port whose control socket
// does not answer gets one immediate probe instead of the wait.
int findDaemonPort(const PortLookup& lookup);

// findDaemonPort for the running executable and ~/.orvane, computed on the
// first call and remembered, so that several daemon calls of one command do
// not each wait for an absent daemon.
int daemonPort();

}  // namespace orvane::daemon
