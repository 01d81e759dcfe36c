#include "router/stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace orvane::router {

StopSignal::StopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

bool StopSignal::wait(std::chrono::milliseconds timeout) {
  if (stopped_.load()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  // The signal stays pending on the descriptor, so that requests made after
  // it still see it; the flag remembers it for good.
  if (n > 0) stopped_.store(true);
  return !stopped_.load();
}

bool StopSignal::stopped() {
  if (stopped_.load()) return true;
  return !wait(std::chrono::milliseconds(0));
}

}  // namespace orvane::router
