// Attacks on the daemon's doors, made the way another local user, a web
// page or a runaway client would make them: squatting the other half of
// localhost, a server that leaves its connections unaccepted, floods of
// connections, a daemon out of descriptors, slow and endless requests.
// Each must be refused with a clear reason, logged, and change nothing.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <memory>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// A connection to [::1]:port, or -1.
int connectLoopback6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", path, host,
                     extra);
}

class NetAttack : public LoopProject {
 protected:
  void TearDown() override {
    for (pid_t pid : {daemon, router, squatter}) {
      if (pid > 1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    LoopProject::TearDown();
  }

  // `orvane start --foreground` in the project, as the developer.
  void startDaemon() { daemon = spawnOrvane({"start", "--foreground"}, logs.file("daemon.out")); }
  void startServing() {
    startDaemon();
    // It serves once it has registered its own project.
    ASSERT_TRUE(eventually([&] { return http("GET", api("tasks")).status == 200; }, 20s))
        << daemonOut();
  }
  std::string daemonOut() { return logs.read("daemon.out"); }
  // The daemon's log once its writer has caught up: lines are written by a
  // thread of the log, a moment after they are logged.
  std::string debugLog() {
    std::string last = home.read(".orvane/debug.log");
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string now = home.read(".orvane/debug.log");
      if (now == last) break;
      last = std::move(now);
    }
    return last;
  }
  // The exit status of the daemon once it has ended, -1 before `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(daemon, &status, WNOHANG) == daemon) {
        daemon = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A python3 program run as user nobody (the test runs as root).
  void runAsNobody(const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=nobody",
                                     "--regid=nogroup",
                                     "--clear-groups",
                                     "/usr/bin/python3",
                                     "-c",
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = proc::spawn(argv, {.cwd = "/"});
    ASSERT_TRUE(pid) << pid.error().message();
    squatter = *pid;
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  pid_t daemon = -1, router = -1, squatter = -1;
  TempDir logs;
};

// Another user listening on [::1] at the daemon's port would answer
// http://localhost:<port> in the daemon's place, with a page of the
// board's own origin. The daemon does not start beside it, and says who
// holds the address.
TEST_F(NetAttack, ASquatterOnTheOtherHalfOfLocalhostKeepsTheDaemonFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  runAsNobody(
      "import socket, sys, time\n"
      "s = socket.socket(socket.AF_INET6)\n"
      "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
      "s.bind(('::1', int(sys.argv[1])))\n"
      "s.listen()\n"
      "time.sleep(600)\n",
      {std::to_string(port)});
  ASSERT_TRUE(eventually([&] {
    int fd = connectLoopback6(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  startDaemon();
  EXPECT_EQ(waitExit(10s), 1) << daemonOut();
  const std::string why = fmt::format(
      "bind [::1]:{0}: listen tcp [::1]:{0}: bind: address already in use (held by uid 65534, "
      "another user); http://localhost:{0} would reach it instead of the daemon",
      port);
  EXPECT_NE(daemonOut().find(why), std::string::npos) << daemonOut();
  EXPECT_NE(
      debugLog().find("level=error component=daemon event=lifecycle action=exit err=" + quote(why)),
      std::string::npos)
      << debugLog();
  // Nothing was left listening on 127.0.0.1, and the control socket is gone.
  int fd = connectLoopback(port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(::access(sockPath().c_str(), F_OK), 0);
}

// Running, the daemon holds both halves and takes only its own origins:
// the same names with another port are another site. Every page it serves
// forbids framing.
TEST_F(NetAttack, BothHalvesServeAndOnlyTheDaemonsOwnOriginsPass) {
  startServing();
  const std::string v6Host = fmt::format("[::1]:{}", port);
  auto board =
      exchangeOn(connectLoopback6(port), get("/shop/", v6Host, "Sec-Fetch-Site: none\r\n"));
  EXPECT_TRUE(board.starts_with("HTTP/1.1 200 OK\r\n")) << board;
  EXPECT_NE(board.find("X-Frame-Options: DENY\r\n"), std::string::npos) << board;
  EXPECT_NE(board.find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos);

  struct Case {
    std::string what, host, origin;
    int status;
  } cases[] = {
      {"the board at localhost", host(), fmt::format("http://localhost:{}", port), 200},
      {"the board at [::1], over IPv6", v6Host, fmt::format("http://[::1]:{}", port), 200},
      {"a page on the next port", host(), fmt::format("http://localhost:{}", port + 1), 403},
      {"a page on port 80", host(), "http://127.0.0.1", 403},
      {"a Host naming another port", fmt::format("localhost:{}", port + 1),
       fmt::format("http://localhost:{}", port + 1), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool v6 = c.host.starts_with("[");
    auto reply = exchangeOn(
        v6 ? connectLoopback6(port) : connectLoopback(port),
        get(api("tasks"), c.host, "Origin: " + c.origin + "\r\nSec-Fetch-Site: same-origin\r\n"));
    EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << reply.substr(0, 200);
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin: " + c.origin + "\r\n") != std::string::npos,
              c.status == 200)
        << reply.substr(0, 400);
  }
  EXPECT_NE(debugLog().find(fmt::format("status=403 reason=cross-origin request refused")),
            std::string::npos);
}

// A stranger's server on the daemon's port with TCP_DEFER_ACCEPT: until it
// accepts, the kernel reports the connection as root's. The router, run by
// root, does not believe it and types nothing into the chat.
TEST_F(NetAttack, AServerThatHasNotAcceptedIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  startChat();
  auto script = files::readFile(std::string(FIXTURES_DIR) + "/impostor-daemon");
  ASSERT_TRUE(script);
  runAsNobody(*script, {std::to_string(port), "tmux:chat:0.0",
                        R"([{"id":"i1","kind":"approve","taskId":"a1b2c3"}])", "defer"});
  ASSERT_TRUE(eventually([&] { return !portFree(port); }, 10s));
  router = spawnRouter(logs.file("router.out"));
  ASSERT_GT(router, 1);
  const std::string refused = fmt::format(
      "dial tcp 127.0.0.1:{}: cannot tell who runs the server: it did not accept the connection",
      port);
  EXPECT_TRUE(
      eventually([&] { return logs.read("router.out").find(refused) != std::string::npos; }, 20s))
      << logs.read("router.out");
  // It keeps refusing; nothing reaches the chat.
  EXPECT_TRUE(eventually(
      [&] {
        auto text = logs.read("router.out");
        return text.find(refused, text.find(refused) + 1) != std::string::npos;
      },
      20s))
      << logs.read("router.out");
  EXPECT_EQ(chatScreen().find("orvane-approve"), std::string::npos) << chatScreen();
}

// Event streams hold a connection each: past the cap (256) a connection is
// answered 503 at once, and logged; the user's requests pass again as soon
// as connections end.
TEST_F(NetAttack, ConnectionsBeyondTheCapAreTurnedAway) {
  startServing();
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 256; ++i) {
    streams.push_back(std::make_unique<RawStream>(port, api("events")));
    ASSERT_TRUE(streams.back()->waitFor("data: ")) << i;
  }
  auto beyond = exchangeOn(connectLoopback(port), get(api("tasks"), host()));
  EXPECT_TRUE(beyond.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << beyond;
  EXPECT_TRUE(beyond.ends_with(
      "503 service unavailable: too many connections to the daemon; try again shortly\n"))
      << beyond;
  EXPECT_NE(debugLog().find("status=503 reason=too many connections (256 open)"), std::string::npos)
      << debugLog();
  streams.resize(250);
  EXPECT_TRUE(eventually([&] { return http("GET", api("tasks")).status == 200; }, 10s));
}

// The descriptor numbers `pid` has open.
std::set<int> openFds(pid_t pid) {
  std::set<int> used;
  if (DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return used;
}

// A daemon out of descriptors cannot look its peer up: it asks its own
// user to come back (503), never calls them a stranger (403), and serves
// again once descriptors are free.
TEST_F(NetAttack, ADaemonOutOfDescriptorsAnswers503NotForbidden) {
  startServing();
  // Once the connections of the start have ended, room for exactly one more
  // descriptor: the next connection's own.
  std::set<int> fds;
  ASSERT_TRUE(eventually([&] {
    auto before = std::exchange(fds, openFds(daemon));
    return fds == before;
  }));
  int lowestFree = 0;
  while (fds.contains(lowestFree)) ++lowestFree;
  sh(fmt::format("prlimit --pid {} --nofile={}:", daemon, lowestFree + 1));
  auto reply = exchangeOn(connectLoopback(port), get(api("tasks"), host()));
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);  // the daemon's, which it inherited
  sh(fmt::format("prlimit --pid {} --nofile={}:", daemon, own.rlim_cur));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_NE(reply.find("503 service unavailable: the daemon cannot tell who is connecting ("),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("too many open files"), std::string::npos) << reply;
  EXPECT_NE(debugLog().find("status=503 reason=cannot tell who is connecting: "), std::string::npos)
      << debugLog();
  EXPECT_EQ(http("GET", api("tasks")).status, 200);
}

// A sender of one byte at a time cannot hold a connection: its request
// head must be complete within 5 s of its first byte. Others are served
// meanwhile.
TEST_F(NetAttack, ASlowSenderIsDropped) {
  startServing();
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string head = get(api("tasks"), host(), "X-Slow: " + std::string(40, 'a') + "\r\n");
  const auto first = std::chrono::steady_clock::now();
  size_t sent = 0;
  bool closed = false;
  while (!closed && sent < head.size() && std::chrono::steady_clock::now() - first < 15s) {
    if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    if (sent == 3) {
      EXPECT_EQ(http("GET", api("tasks")).status, 200);
    }
    // A byte a second; the close is seen as soon as it comes.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char c;
      closed = ::recv(fd, &c, 1, 0) <= 0;
    }
  }
  const auto held = std::chrono::steady_clock::now() - first;
  ::close(fd);
  EXPECT_TRUE(closed || sent < head.size()) << "sent all " << sent << " bytes";
  EXPECT_LT(held, 8s);
  EXPECT_GE(held, 4s);
  EXPECT_NE(debugLog().find("reason=request head not complete within 5000 ms, dropped"),
            std::string::npos)
      << debugLog();
}

// The control socket reads one short line: an endless one is cut off at
// 64 KiB and answered at once, and the daemon goes on.
TEST_F(NetAttack, AnEndlessControlLineIsCutOff) {
  startServing();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto start = std::chrono::steady_clock::now();
  std::jthread writer([fd] {
    const std::string block(64u << 10, 'x');
    for (int i = 0; i < 256; ++i) {
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  EXPECT_EQ(got, "{\"error\":\"request line too long (over 65536 bytes)\",\"ok\":false}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(http("GET", "/api/bootstrap").status, 200);
  EXPECT_NE(debugLog().find("reason=\"request line too long (over 65536 bytes)\""),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
