// Daemon ports for tests that run at the same time. Installed builds share
// the 16 ports 7064-7079: the browser tests take theirs from 7064-7067
// (board/e2e/daemon.ts), these tests from 7068-7079, and each holds a lock on
// its port's file in /tmp for as long as it runs, so two tests running at
// once never pick the same port, and none picks the port of the commands
// the other tests run without a salt.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "base/fd.h"
#include "support/test_loopback.h"

namespace orvane::testing {

struct ClaimedPort {
  std::string salt;
  int port = 0;
  UniqueFd lock;  // released with the claim
};

// The first of up to 200 random salts whose port (`portOf(salt)`, what
// `orvane path port` prints) is in 7068-7079, is not `unsalted`, nothing
// listens on, and no other test holds.
inline std::optional<ClaimedPort> claimDaemonPort(
    const std::function<int(const std::string& salt)>& portOf, int unsalted,
    const std::string& prefix = "e2e") {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    ClaimedPort c{.salt = fmt::format("{}-{}-{}", prefix, ::getpid(), rng())};
    c.port = portOf(c.salt);
    if (c.port < 7068 || c.port > 7079 || c.port == unsalted) continue;
    c.lock.reset(::open(fmt::format("/tmp/orvane-test-port-{}.lock", c.port).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!c.lock || ::flock(c.lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (portFree(c.port)) return c;
  }
  return std::nullopt;
}

}  // namespace orvane::testing
