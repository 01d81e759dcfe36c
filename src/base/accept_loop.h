// The accept loop of one or more listening sockets, owning its connection
// threads: each accepted connection goes, as its own UniqueFd, to `serve` on
// a thread of its own; the loop counts those threads, joins the ones that
// ended, and on shutdown waits for the rest, for a bounded time if asked.
// With a cap, a connection beyond it is turned away at once on the loop's
// own thread, so a flood of connections cannot use up the process's
// threads and descriptors.
// Threading: run() blocks the calling thread; stop(), waitIdle(), active()
// and abandonRunning() may be called from any thread. The destructor stops
// the loop and joins every connection thread, unless they were abandoned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/trigger.h"

namespace orvane {

struct AcceptLoopOptions {
  // Of each connection thread; 0 keeps the default.
  size_t stackBytes = 0;
  // Connections served at once; 0: no cap.
  size_t maxConnections = 0;
  // Turns away a connection beyond the cap, on the loop's thread, so it
  // must not block. Empty: the connection is closed at once.
  std::function<void(UniqueFd conn)> overflow;
};

class AcceptLoop {
 public:
  // Serves one connection until it ends. `stop` fires when the loop stops:
  // a connection waiting for its peer should wait on it too.
  using Serve = std::function<void(UniqueFd conn, const Trigger& stop)>;

  using Options = AcceptLoopOptions;

  explicit AcceptLoop(Serve serve, Options options = {});
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Accepts on `listeners` (bound and listening) until stop(); connections
  // are close-on-exec and non-blocking. An error only when accepting fails
  // for good; a peer that vanished before its accept is skipped.
  Result<> run(std::vector<UniqueFd> listeners);
  Result<> run(UniqueFd listener);

  // Stops accepting and fires the connections' stop. Idempotent.
  void stop();
  // Waits up to `grace` for every connection thread to end; true when none
  // is left.
  bool waitIdle(std::chrono::milliseconds grace);
  // Connection threads currently running.
  [[nodiscard]] size_t active() const;
  // After a waitIdle() that ran out of time: the destructor no longer waits
  // for the connections still running. They keep `serve` and whatever it
  // holds, which must stay valid until they end or the process does.
  void abandonRunning();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane
