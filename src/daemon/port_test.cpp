/*
 * Tests the listen probe and the port lookup. Real loopback listeners are used, and a scripted
 * PortLookup records every (port, timeout) probe so the order and patience of the probes can be
 * compared exactly. Listener binds port 0 to get a kernel-chosen port, and closing it gives a port
 * number this process no longer listens on. The lookup cases cover the own port, other sockets in
 * name order, empty and failing directories, control sockets that do not answer, and the
 * once-per-process cache.
 */
#include "daemon/port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "support/test_support.h"

namespace orvane::daemon {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

// A real listener on an ephemeral loopback port (accepting is left to the
// kernel's backlog, which is all a connect probe needs).
class Listener {
 public:
  // Binding port 0 lets the kernel choose a free ephemeral port, which getsockname then reads back
  // into `addr`.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  [[nodiscard]] int port() const { return port_; }
  // port_ is kept after closing, so tests can probe a number that this listener no longer holds.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

TEST(WaitListening, SeesAListenerAndGivesUpOnAClosedPort) {
  Listener open;
  EXPECT_TRUE(waitListening(open.port(), milliseconds(500)));

  Listener closed;
  int port = closed.port();
  closed.close();
  auto start = std::chrono::steady_clock::now();
  // The 5 s bound only guards against a hang. The probe itself gives up after about its 200 ms
  // timeout.
  EXPECT_FALSE(waitListening(port, milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Zero, negative and over-65535 ports fail validPort and return false before any connect.
  for (int bad : {0, -1, 65536, 700000}) EXPECT_FALSE(waitListening(bad, milliseconds(50))) << bad;
}

struct Probe {
  int port;
  milliseconds timeout;
  bool operator==(const Probe&) const = default;
};

TEST(FindDaemonPort, PrefersOwnPortThenOtherLiveSockets) {
  struct Case {
    const char* name;
    std::vector<std::string> socketFiles;
    std::set<int> live;
    bool dirFails;
    int want;
    std::vector<Probe> probes;
  };
  // These equal kOwnProbe and kOtherProbe in port.cpp, the patience findDaemonPort passes to
  // `listening`.
  const milliseconds own{500}, other{200};
  // Only 7070, 7065 and 7079 are probed from these names. 7079 is not probed a second time because
  // it equals the derived port. The malformed, zero, huge, .bak and unrelated names are never
  // probed, and 7065 comes before 7070.
  const std::vector<std::string> mixed = {
      "daemon-7070.sock", "daemon-7065.sock",     "daemon-7079.sock",
      "daemon-abc.sock",  "daemon-.sock",         "daemon-99999999999.sock",
      "daemon-0.sock",    "daemon-7066.sock.bak", "other.sock"};
  // No controlAnswers is set, so every probe gets full patience. In "own port listens", 7070 is
  // live but never probed because 7079 answers first. A failing directory ends the lookup after
  // the own probe.
  const Case cases[] = {
      {"own port listens", mixed, {7079, 7070}, false, 7079, {{7079, own}}},
      {"first live other in name order",
       mixed,
       {7070},
       false,
       7070,
       {{7079, own}, {7065, other}, {7070, other}}},
      {"nothing listens", mixed, {}, false, 7079, {{7079, own}, {7065, other}, {7070, other}}},
      {"no sockets", {}, {7070}, false, 7079, {{7079, own}}},
      {"no per-user directory", mixed, {7070}, true, 7079, {{7079, own}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Nothing opens these files, because listening is scripted and controlAnswers is absent. Only
    // their names reach the lookup.
    for (const auto& name : c.socketFiles) dir.write(name, "");
    std::vector<Probe> probes;
    PortLookup lookup{.derivedPort = [] { return 7079; },
                      .listening =
                          [&](int port, milliseconds timeout) {
                            probes.push_back({port, timeout});
                            return c.live.contains(port);
                          },
                      .orvaneDir = [&]() -> Result<std::string> {
                        if (c.dirFails) return fail("resolve home dir: $HOME is not defined");
                        return dir.path();
                      }};
    EXPECT_EQ(findDaemonPort(lookup), c.want) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
  }
}

// A daemon takes its control socket before it listens: where no control
// socket answers, no daemon is starting, and the lookup does not wait.
TEST(FindDaemonPort, NoWaitWhereNoControlSocketAnswers) {
  TempDir dir;
  dir.write("daemon-7065.sock", "");
  std::vector<Probe> probes;
  std::vector<std::string> asked;
  PortLookup lookup{.derivedPort = [] { return 7079; },
                    .listening =
                        [&](int port, milliseconds timeout) {
                          probes.push_back({port, timeout});
                          return false;
                        },
                    .orvaneDir = [&]() -> Result<std::string> { return dir.path(); },
                    .controlAnswers =
                        [&](const std::string& path) {
                          asked.push_back(files::baseName(path));
                          // Only 7065's socket answers. The derived 7079 gets a zero-wait probe
                          // and 7065 its full 200 ms; both fail, so 7079 is returned.
                          return path.ends_with("daemon-7065.sock");
                        }};
  EXPECT_EQ(findDaemonPort(lookup), 7079);
  EXPECT_EQ(probes, (std::vector<Probe>{{7079, milliseconds(0)}, {7065, milliseconds(200)}}));
  // The derived port's socket is asked first, and each probed port's socket is asked exactly once.
  EXPECT_EQ(asked, (std::vector<std::string>{"daemon-7079.sock", "daemon-7065.sock"}));
}

TEST(FindDaemonPort, FindsAnotherBuildsLiveDaemon) {
  TempDir dir;
  Listener other;
  Listener gone;
  // The derived port was just freed, so the real own probe fails and the lookup moves on to the
  // socket file named after the live listener.
  int derived = gone.port();
  gone.close();
  dir.write("daemon-" + std::to_string(other.port()) + ".sock", "");
  PortLookup lookup{.derivedPort = [&] { return derived; },
                    .orvaneDir = [&]() -> Result<std::string> { return dir.path(); }};
  EXPECT_EQ(findDaemonPort(lookup), other.port());
}

TEST(DaemonPort, SameAnswerForTheWholeProcess) {
  int first = daemonPort();
  // Which daemon runs on this machine is unknown, so only a positive port and an unchanged second
  // answer are checked.
  EXPECT_GT(first, 0);
  EXPECT_EQ(daemonPort(), first);
}

}  // namespace
}  // namespace orvane::daemon
