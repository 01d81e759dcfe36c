// The router's stop signal: SIGINT and SIGTERM, blocked and read from a
// signalfd, so that the router can wait for its next poll, cancel a request
// in flight (the descriptor turns readable) and stop typing, all at once.
// Construct it before any thread starts; one per process. Not thread-safe
// beyond stopped(), which any thread may call.
#pragma once

#include <atomic>
#include <chrono>

#include "base/fd.h"

namespace orvane::router {

class StopSignal {
 public:
  StopSignal();
  // Waits up to `timeout`; false once a stop signal has arrived.
  bool wait(std::chrono::milliseconds timeout);
  // Whether a stop signal has arrived (without waiting).
  [[nodiscard]] bool stopped();
  // Readable once a stop signal has arrived and until it is read by wait()
  // or stopped(): what an HTTP request may watch to give up at once.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> stopped_{false};
};

}  // namespace orvane::router
