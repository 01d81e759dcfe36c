#include "base/deadline.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvane::deadline {

std::chrono::milliseconds left(Clock::time_point deadline) {
  // Rounded up: a wait of this long never ends before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(ms, std::chrono::milliseconds(0));
}

int pollMs(Clock::time_point deadline) {
  return static_cast<int>(std::min<int64_t>(left(deadline).count(), int64_t{1} << 30));
}

int pollUntil(std::span<pollfd> fds, Clock::time_point deadline) {
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), pollMs(deadline));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace orvane::deadline
