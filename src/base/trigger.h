// A wake-up call between threads that poll(2) can wait for: an eventfd that
// turns readable when fired and stays so until drained. One kind serves the
// one-shot stops (fire once, never drain) and the repeated wake-ups of a
// waiting thread (drain, check the state, wait again).
// Thread-safety: fire(), wait() and fd() may be called from any thread.
#pragma once

#include <chrono>

#include "base/fd.h"

namespace orvane {

class Trigger {
 public:
  // Opens the eventfd; valid() tells whether that worked (a trigger without
  // one never wakes anybody).
  Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  [[nodiscard]] bool valid() const { return static_cast<bool>(fd_); }
  // Wakes every waiter, now and until drained.
  void fire() const;
  // Consumes the firings so far.
  void drain() const;
  // True when fired and not drained since.
  [[nodiscard]] bool fired() const;
  // True when fired before the time is up.
  bool wait(std::chrono::milliseconds timeout) const;
  // Readable (POLLIN) while fired; for callers that wait on several things.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace orvane
