// The accept loop of a listening socket, owning its connection threads: each
// accepted connection goes, as its own UniqueFd, to `serve` on a thread of
// its own; the loop counts those threads, joins the ones that ended, and on
// shutdown waits for the rest, for a bounded time if asked.
// Threading: run() blocks the calling thread; stop(), waitIdle(), active()
// and abandonRunning() may be called from any thread. The destructor stops
// the loop and joins every connection thread, unless they were abandoned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/fd.h"
#include "base/trigger.h"

namespace orvane {

class AcceptLoop {
 public:
  // Serves one connection until it ends. `stop` fires when the loop stops:
  // a connection waiting for its peer should wait on it too.
  using Serve = std::function<void(UniqueFd conn, const Trigger& stop)>;

  // `stackBytes`: of each connection thread; 0 keeps the default.
  explicit AcceptLoop(Serve serve, size_t stackBytes = 0);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Accepts on `listener` (bound and listening) until stop(); connections
  // are close-on-exec and non-blocking. An error only when accepting fails
  // for good; a peer that vanished before its accept is skipped.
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
