#include "daemon/port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/paths.h"
#include "daemon/control.h"
#include "daemon/stamp.h"

namespace orvane::daemon {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kAttemptLimit{100};
constexpr milliseconds kRetryPause{20};
constexpr milliseconds kOwnProbe{500};
constexpr milliseconds kOtherProbe{200};

bool validPort(int port) { return port > 0 && port <= 65535; }

// One non-blocking connect to 127.0.0.1:port, given up after `limit`.
bool connectOnce(int port, milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  auto deadline = Clock::now() + limit;
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) break;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
}

// The port named by a control socket file "daemon-<digits>.sock".
std::optional<int> socketPort(std::string_view name) {
  constexpr std::string_view prefix = "daemon-", suffix = ".sock";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || !validPort(port)) {
    return std::nullopt;
  }
  return port;
}

std::vector<std::string> socketNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with("daemon-") && name.ends_with(".sock")) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool waitListening(int port, milliseconds timeout) {
  if (!validPort(port)) return false;
  // At least one attempt, even with no time to wait.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (connectOnce(port, std::clamp(left, milliseconds(10), kAttemptLimit))) return true;
    if (Clock::now() + kRetryPause >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

int findDaemonPort(const PortLookup& lookup) {
  int derived = lookup.derivedPort();
  auto dir = lookup.orvaneDir ? lookup.orvaneDir() : Result<std::string>(fail("no directory"));
  auto waitFor = [&](int port, milliseconds patience) {
    bool starting = !dir || !lookup.controlAnswers ||
                    lookup.controlAnswers(fmt::format("{}/daemon-{}.sock", *dir, port));
    return lookup.listening(port, starting ? patience : milliseconds(0));
  };
  if (waitFor(derived, kOwnProbe)) return derived;
  if (!dir) return derived;
  for (const auto& name : socketNames(*dir)) {
    auto port = socketPort(name);
    if (port && *port != derived && waitFor(*port, kOtherProbe)) return *port;
  }
  return derived;
}

int daemonPort() {
  static std::once_flag once;
  static int port = 0;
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
