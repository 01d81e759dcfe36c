/*
 * Probes loopback TCP ports with short non-blocking connects and uses those probes to pick the
 * daemon port a command talks to. waitListening repeats connectOnce until its deadline.
 * findDaemonPort tries the build's derived port first, then the ports named by control sockets in
 * the per-user directory. Where a port's control socket does not answer, the wait for that port
 * drops to zero. daemonPort runs that lookup once per process under call_once and caches the
 * answer.
 */
#include "daemon/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/paths.h"
#include "daemon/control.h"
#include "daemon/stamp.h"
#include "daemon/start_stop.h"

namespace orvane::daemon {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// kAttemptLimit caps one connect attempt and also daemonPort's control-socket check. kRetryPause
// is the sleep between attempts. kOwnProbe and kOtherProbe are the patience for the derived port
// and for other daemons' ports.
constexpr milliseconds kAttemptLimit{100};
constexpr milliseconds kRetryPause{20};
constexpr milliseconds kOwnProbe{500};
constexpr milliseconds kOtherProbe{200};

// The upper bound keeps the uint16_t cast in connectOnce from wrapping: 65536 would otherwise
// become port 0.
bool validPort(int port) { return port > 0 && port <= 65535; }

// One non-blocking connect to 127.0.0.1:port, given up after `limit`.
bool connectOnce(int port, milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect may complete at once. EINPROGRESS means the handshake is still under way.
  // Any other errno, such as ECONNREFUSED, fails immediately.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  auto deadline = Clock::now() + limit;
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  for (;;) {
    // The remaining time is recomputed on each pass, so restarts after EINTR never stretch the
    // total wait past `limit`.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) break;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
  // Writability only says that the connect finished. SO_ERROR tells whether it succeeded or was
  // refused.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
}

}  // namespace

bool waitListening(int port, milliseconds timeout) {
  if (!validPort(port)) return false;
  // At least one attempt, even with no time to wait.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Each attempt gets the time left, clamped to 10–100 ms. With a timeout of 0 the single
    // attempt still waits 10 ms. With 500 ms left, it waits 100 ms and then retries.
    if (connectOnce(port, std::clamp(left, milliseconds(10), kAttemptLimit))) return true;
    // Returns instead of sleeping when the pause would reach the deadline, so no sleep runs past
    // it.
    if (Clock::now() + kRetryPause >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

int findDaemonPort(const PortLookup& lookup) {
  int derived = lookup.derivedPort();
  // Without an orvaneDir function, the lookup acts as if the directory failed, and only the
  // derived port is probed.
  auto dir = lookup.orvaneDir ? lookup.orvaneDir() : Result<std::string>(fail("no directory"));
  auto waitFor = [&](int port, milliseconds patience) {
    // A failed directory or an absent controlAnswers counts as possibly starting and gets the full
    // patience. A control socket that does not answer turns the probe into a zero-wait one.
    bool starting = !dir || !lookup.controlAnswers || lookup.controlAnswers(socketPath(*dir, port));
    return lookup.listening(port, starting ? patience : milliseconds(0));
  };
  if (waitFor(derived, kOwnProbe)) return derived;
  if (!dir) return derived;
  // An unreadable directory yields no sockets. The derived port is skipped below because it was
  // already probed.
  for (const auto& socket : controlSockets(*dir).value_or(std::vector<ControlSocket>{})) {
    const auto port = socket.port;
    if (port && validPort(*port) && *port != derived && waitFor(*port, kOtherProbe)) return *port;
  }
  return derived;
}

int daemonPort() {
  static std::once_flag once;
  static int port = 0;
  // Concurrent first callers wait for the single lookup. Later calls return the cached port
  // without probing.
  std::call_once(once, [] {
    port = findDaemonPort({.derivedPort = derivedPort,
                           .orvaneDir = paths::orvaneDir,
                           .controlAnswers = [](const std::string& path) {
                             return socketAccepts(path, kAttemptLimit);
                           }});
  });
  return port;
}

}  // namespace orvane::daemon
