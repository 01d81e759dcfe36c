/*
 * Opens the lock file, then polls a non-blocking flock until it is granted or the deadline passes.
 * The callback runs while the descriptor is still open, so the lock is held throughout.
 */
#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/random.h"

namespace orvane {

Result<> withFileLock(const std::string& path, std::chrono::milliseconds limit,
                      const std::function<Result<>()>& fn) {
  using Clock = std::chrono::steady_clock;
  if (limit.count() == 0) limit = std::chrono::seconds(10);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail(errors::lastErrno().wrap("open " + path));
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    // An interrupted attempt is retried at once, without sleeping.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errors::lastErrno().wrap("flock " + path));
    // The deadline is checked only after a failed attempt, so a lock freed at the last moment is
    // still taken.
    if (Clock::now() > deadline) return fail("WithFileLock: timed out waiting for " + path);
    // Random sleeps of 5 to 25 ms keep competing processes from retrying in step.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter(0, 20)));
  }
  // Closing the descriptor (fd's destructor) releases the lock on every exit
  // path, exceptions included.
  return fn();
}

}  // namespace orvane
