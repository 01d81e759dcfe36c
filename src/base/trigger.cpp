/*
 * Implements Trigger on a nonblocking eventfd counter: fire adds one, drain reads the counter
 * (which also zeroes it), and wait polls for readability until a deadline. fired is wait with a
 * zero timeout, so it never blocks.
 */
#include "base/trigger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/deadline.h"

namespace orvane {

Trigger::Trigger() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Trigger::fire() const {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void Trigger::drain() const {
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
}

bool Trigger::fired() const { return wait(std::chrono::milliseconds(0)); }

bool Trigger::wait(std::chrono::milliseconds timeout) const {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  return deadline::pollUntil({&p, 1}, deadline::after(timeout)) > 0;
}

}  // namespace orvane
