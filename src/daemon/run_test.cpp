/*
 * Tests run() end to end inside the test process. Each test starts a daemon on a fresh loopback
 * port through InProcessDaemon, which runs run() on an async thread and collects its log lines
 * under a mutex. The tests then drive it over HTTP, the control socket and raw TCP. The daemon is
 * given an empty signal list, so it stops only by its shutdown trigger, a control-socket shutdown
 * or the grace timer. The fixture's destructor fires the trigger and waits for run(), so no daemon
 * outlives its test. Registrations are built from ProjectFixture scopes through builderFor, with
 * the request's cwd copied in.
 */
#include "daemon/run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <future>

#include "daemon/control.h"
#include "net/http_client.h"
#include "server/test_board_server.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;
using server::testing::ProjectFixture;
using server::testing::TempDir;

// Gets a free loopback port by listening on port 0 and reading back the number the kernel chose.
// Nothing holds the port once fd is gone, so another process could take it before the daemon binds
// it.
int freePort() {
  auto fd = server::listenLoopback(0);
  return server::localPort(fd->get());
}

// A daemon running in this process on a free port, stopped by its trigger.
struct InProcessDaemon {
  // Members are initialized in declaration order, so srv, the triggers, the log and port are all
  // ready before the constructor body hands them to run().
  std::unique_ptr<server::Server> srv = std::move(*server::Server::create());
  // Passed as Options.shutdown: firing it makes the daemon's wait() return with reason=external.
  std::shared_ptr<Trigger> stop = std::make_shared<Trigger>();
  // Passed as Options.listenStarted. The daemon fires it only if the port accepts within 2 s, so
  // tests wait on it before sending any request.
  std::shared_ptr<Trigger> started = std::make_shared<Trigger>();
  std::vector<std::string> log;
  std::mutex logMu;
  // Holds run()'s result. Tests that call get() leave it invalid, and the destructor checks for
  // that.
  std::future<Result<>> result;
  int port = freePort();
  std::string dir;

  InProcessDaemon(const std::string& orvaneDir, CoreBuilder build,
                  std::chrono::milliseconds grace = 0ms)
      : dir(orvaneDir) {
    // The empty signal list makes StopSignals block nothing and open no signalfd, so the test
    // runner's own SIGINT and SIGTERM are left alone.
    Options o{.port = port,
              .stampIdentity = "unknown|||test",
              .orvaneDir = dir,
              .server = srv.get(),
              .build = std::move(build),
              .gracePeriod = grace,
              .signals = std::vector<int>{},
              .listenStarted = started,
              .shutdown = stop,
              .logf = [this](std::string_view l) {
                // Called from run()'s thread and the threads it starts while tests read the log
                // through logged(), so both sides take logMu.
                std::lock_guard lock(logMu);
                log.emplace_back(l);
              }};
    // Options is copied into the task, but its logger captures this. The object must therefore
    // stay in place until run() returns, which the destructor ensures.
    result = std::async(std::launch::async, [o] { return run(o); });
  }
  // The destructor body runs before any member is destroyed, so srv, the log and logMu stay alive
  // while it waits for the daemon to finish.
  ~InProcessDaemon() {
    // The trigger is fired even when run() has already returned by another route, such as a
    // control-socket shutdown.
    stop->fire();
    // This is skipped when a test already took the result with get(), which leaves the future
    // invalid.
    if (result.valid()) result.wait();
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
  // A transport failure comes back as status -1 with the error text, so a refused connection fails
  // the comparison instead of throwing.
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    auto r = net::httpRequest("POST", url(path), body, "application/json", 5s);
    return r ? std::pair{r->status, r->body} : std::pair{-1, r.error().message()};
  }
  // Does a substring search over every line logged so far, so a test can match a prefix or a
  // single key=value fragment.
  bool logged(std::string_view needle) {
    std::lock_guard lock(logMu);
    for (const auto& l : log) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Captures fx by reference. Each test declares its fixture before the daemon, so the fixture is
// destroyed after the daemon stops.
CoreBuilder builderFor(const ProjectFixture& fx) {
  return [&fx](const RegisterRequest& req) -> Result<server::ProjectScope> {
    auto scope = fx.scope(req.slug);
    scope.cwd = req.cwd;
    return scope;
  };
}

// Each case leaves out exactly one required option. checkOptions tests them in the order port,
// stampIdentity, orvaneDir, server, and run() returns before touching the filesystem, so "/x" is
// never created.
TEST(DaemonRun, MissingOptions) {
  auto srv = std::move(*server::Server::create());
  struct Case {
    Options o;
    std::string want;
  } cases[] = {
      {{.stampIdentity = "s", .orvaneDir = "/x", .server = srv.get()},
       "daemon.Run: Port is required"},
      {{.port = 1, .orvaneDir = "/x", .server = srv.get()},
       "daemon.Run: StampIdentity is required"},
      {{.port = 1, .stampIdentity = "s", .server = srv.get()}, "daemon.Run: OrvaneDir is required"},
      {{.port = 1, .stampIdentity = "s", .orvaneDir = "/x"}, "daemon.Run: Server is required"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.o).error().message(), c.want);
}

TEST(DaemonRun, ServesStopsAndOwnsItsSocket) {
  ProjectFixture fx;
  const std::string dir = fx.home.path() + "/.orvane";
  auto d = std::make_unique<InProcessDaemon>(dir, builderFor(fx));
  ASSERT_TRUE(d->started->wait(5s));
  EXPECT_TRUE(d->logged(fmt::format("orvane daemon: http://127.0.0.1:{} (pid ", d->port)));
  EXPECT_TRUE(d->logged("level=info component=daemon event=lifecycle action=start port="));
  const std::string sock = socketPath(dir, d->port);
  EXPECT_EQ(orvane::testing::fileMode(sock) & 0777, 0600u);

  // A second daemon on the same port is refused and leaves the socket alone.
  auto srv2 = std::move(*server::Server::create());
  // The second run fails inside acquire() at the control socket, before any OwnSocketFile is made.
  // It therefore cannot unlink the first daemon's socket, which must still accept afterwards.
  auto second = run({.port = d->port,
                     .stampIdentity = "x",
                     .orvaneDir = dir,
                     .server = srv2.get(),
                     .signals = std::vector<int>{}});
  EXPECT_EQ(second.error().message(),
            fmt::format("daemon already running on :{}; run `orvane stop` first", d->port));
  EXPECT_TRUE(socketAccepts(sock, 200ms));

  // Control: unknown ops and garbage are answered, the daemon goes on.
  auto exchange = [&](const std::string& line) {
    // The reply's end is known only when the daemon closes the connection, because this side never
    // shuts down its write half.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  };
  EXPECT_EQ(exchange("{\"op\":\"status\"}\n"),
            "{\"error\":\"unknown op \\\"status\\\"\",\"ok\":false}\n");
  EXPECT_TRUE(exchange("not json\n").starts_with("{\"error\":\"invalid request: "));
  auto start = std::chrono::steady_clock::now();
  // Sending nothing leaves the daemon waiting on its 2 s read deadline. The 1900 ms bound allows
  // for clock slack.
  EXPECT_EQ(exchange(""), "");  // says nothing: closed after 2 s
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // A line that does not end is not read past 64 KiB: answered at once.
  start = std::chrono::steady_clock::now();
  // A 1 MiB line with no newline is refused as soon as 65536 bytes are read, well before the 2 s
  // deadline that the 1500 ms bound rules out.
  EXPECT_EQ(exchange(std::string(1u << 20, 'x')),
            "{\"error\":\"request line too long (over 65536 bytes)\",\"ok\":false}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(
      d->logged("level=warn component=daemon event=control action=refuse "
                "reason=\"request line too long (over 65536 bytes)\""));

  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendShutdown(sock, 3s));
  // A control shutdown ends wait() with success, and stop() is bounded. The 2500 ms limit checks
  // that the whole stop completes.
  ASSERT_EQ(d->result.wait_for(2500ms), std::future_status::ready);
  EXPECT_TRUE(d->result.get());
  EXPECT_TRUE(d->logged("daemon control: shutdown requested"));
  EXPECT_TRUE(d->logged("level=info component=daemon event=lifecycle action=stop reason=internal"));
  // The socket file is gone because it still had the inode recorded at start, so OwnSocketFile
  // unlinked it.
  EXPECT_FALSE(orvane::testing::sh("test -e " + sock, "", false).status == 0);
  EXPECT_TRUE(errors::is(sendShutdown(sock, 1s).error(), ErrNoDaemon));
}

TEST(DaemonRun, StaleSocketsAreRecoveredAndTakenPortsReported) {
  TempDir home;
  const std::string dir = home.path() + "/.orvane";
  const int port = freePort();
  orvane::testing::sh("mkdir -p " + dir);
  {  // a socket file nobody answers on, as a killed daemon leaves it
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath(dir, port).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Kept open for the rest of the test. It sits on a different port's path from the run below, so
  // it does not interfere.
  auto sock = acquireSocket(socketPath(dir, port));
  ASSERT_TRUE(sock) << sock.error().message();

  auto taken = server::listenLoopback(0);
  int takenPort = server::localPort(taken->get());
  auto srv = std::move(*server::Server::create());
  // takenPort is already held by taken, so run() gets past the control socket and fails at
  // listenLoopbacks.
  auto r = run({.port = takenPort,
                .stampIdentity = "s",
                .orvaneDir = dir,
                .server = srv.get(),
                .signals = std::vector<int>{}});
  EXPECT_EQ(r.error().message(),
            fmt::format("bind 127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: bind: address already in "
                        "use (held by uid {1}, another program of this user)",
                        takenPort, ::geteuid()));
  // After the failed run, nothing answers on takenPort's socket path. Returning from run()
  // destroys the acquired control fd and its OwnSocketFile, which unlinks the file it still owns.
  EXPECT_FALSE(socketAccepts(socketPath(dir, takenPort), 100ms));
}

TEST(DaemonRegistration, RegisterRefreshCountAndGrace) {
  ProjectFixture fx;
  // The 300 ms grace period keeps the timer steps at the end of the test short.
  InProcessDaemon d(fx.home.path() + "/.orvane", builderFor(fx), 300ms);
  ASSERT_TRUE(d.started->wait(5s));
  auto body = [&](const std::string& extra) {
    return fmt::format(R"({{"cwd":"{}","mainRepo":"{}"{}}})", fx.repo, fx.repo, extra);
  };
  EXPECT_EQ(d.post("/api/register", ""),
            std::pair(400, std::string("{\"error\":\"invalid body: EOF\"}\n")));
  EXPECT_EQ(d.post("/api/register", R"({"cwd":"x"})").second,
            "{\"error\":\"cwd and mainRepo are required\"}\n");
  EXPECT_EQ(d.post("/api/register", body(R"(,"stamp":"other")")),
            std::pair(409, std::string("{\"error\":\"source-stamp mismatch: client=\\\"other\\\" "
                                       "daemon=\\\"unknown|||test\\\" (restart orvane)\"}\n")));
  EXPECT_EQ(d.post("/api/register", body(R"(,"orchestrator":"tmux")")).first, 400);
  auto get = net::httpRequest("GET", d.url("/api/register"), "", "", 2s);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "{\"error\":\"method not allowed\"}\n");

  // Before any registration, bootstrap reports false with an empty chatEnv.
  auto boot = net::httpRequest("GET", d.url("/api/bootstrap"), "", "", 2s);
  EXPECT_EQ(boot->body, "{\"bootstrapped\":false,\"chatEnv\":\"\"}\n");
  EXPECT_EQ(
      d.post(
          "/api/register",
          body(
              R"(,"slug":"p","chatEnv":"claude-code","orchestrator":"tmux:chat:0.0","stamp":"unknown|||test")")),
      std::pair(200, std::string("{\"ok\":true,\"slug\":\"p\"}\n")));
  // A repeat registration of the same slug is answered 409, yet it replaces the orchestrator, as
  // the next check shows.
  EXPECT_EQ(
      d.post("/api/register", body(R"(,"slug":"p","chatEnv":"pi","orchestrator":"tmux:chat:1.0")")),
      std::pair(409, std::string("{\"error\":\"RegisterProject: slug \\\"p\\\" already "
                                 "registered\",\"slug\":\"p\"}\n")));
  EXPECT_EQ(d.srv->project("p")->orchestrator().str(), "tmux:chat:1.0");  // refreshed
  boot = net::httpRequest("GET", d.url("/api/bootstrap"), "", "", 2s);
  EXPECT_EQ(boot->body, "{\"bootstrapped\":true,\"chatEnv\":\"claude-code\"}\n");
  EXPECT_TRUE(
      d.logged("level=warn component=daemon event=lifecycle action=register slug=p status=409"));
  EXPECT_TRUE(d.logged("action=register slug=p chatEnv=claude-code orchestrator=tmux:chat:0.0"));

  EXPECT_EQ(d.post("/api/unregister", R"({"slug":"nope"})"),
            std::pair(404, std::string("{\"error\":\"project \\\"nope\\\" not found\"}\n")));
  EXPECT_EQ(d.post("/api/unregister", "{}").second, "{\"error\":\"slug is required\"}\n");
  // Unregistering the last project arms the grace timer; a registration
  // within it cancels it.
  EXPECT_EQ(d.post("/api/unregister", R"({"slug":"p"})").first, 200);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(d.post("/api/register", body(R"(,"slug":"q")")).first, 200);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(d.result.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(d.post("/api/unregister", R"({"slug":"q"})").first, 200);
  ASSERT_EQ(d.result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(d.logged("daemon: shutdown requested"));
}

// Two checkouts named alike register under the same wanted slug: the second
// gets a slug of its own, and neither's chat replaces the other's.
TEST(DaemonRegistration, AnotherRepositoryGetsItsOwnSlug) {
  ProjectFixture a, b;
  CoreBuilder build = [&](const RegisterRequest& req) -> Result<server::ProjectScope> {
    // Chooses the fixture by mainRepo, so the two checkouts get scopes from different repositories
    // even though both ask for slug "app".
    auto scope = (req.mainRepo == a.repo ? a : b).scope(req.slug);
    scope.cwd = req.cwd;
    return scope;
  };
  InProcessDaemon d(a.home.path() + "/.orvane", build);
  ASSERT_TRUE(d.started->wait(5s));
  auto body = [&](const ProjectFixture& fx, const std::string& pane) {
    return fmt::format(R"({{"cwd":"{0}","mainRepo":"{0}","slug":"app","orchestrator":"{1}"}})",
                       fx.repo, pane);
  };
  EXPECT_EQ(d.post("/api/register", body(a, "tmux:a:0.0")),
            std::pair(200, std::string("{\"ok\":true,\"slug\":\"app\"}\n")));
  EXPECT_EQ(d.post("/api/register", body(b, "tmux:b:0.0")),
            std::pair(200, std::string("{\"ok\":true,\"slug\":\"app-2\"}\n")));
  // b's repeat names its own slug app-2 in the 409 and refreshes only app-2; app keeps a's pane.
  auto again = d.post("/api/register", body(b, "tmux:b:1.0"));
  EXPECT_EQ(again.first, 409);
  EXPECT_NE(again.second.find("\"slug\":\"app-2\""), std::string::npos) << again.second;
  EXPECT_EQ(d.srv->project("app")->orchestrator().str(), "tmux:a:0.0");
  EXPECT_EQ(d.srv->project("app-2")->orchestrator().str(), "tmux:b:1.0");
  // Of two racing unregisters, one counts.
  auto first = std::async(std::launch::async,
                          [&] { return d.post("/api/unregister", R"({"slug":"app"})").first; });
  auto second = d.post("/api/unregister", R"({"slug":"app"})").first;
  auto one = first.get();
  // Of the two racing unregisters, exactly one finds the project, so the results must be one 200
  // and one 404, in either order.
  EXPECT_EQ(std::min(one, second), 200);
  EXPECT_EQ(std::max(one, second), 404);
  EXPECT_TRUE(d.srv->hasProject("app-2"));
}

TEST(DaemonRegistration, ForeignPeersAndHostsAreRefused) {
  ProjectFixture fx;
  InProcessDaemon d(fx.home.path() + "/.orvane", builderFor(fx));
  ASSERT_TRUE(d.started->wait(5s));
  // Same user: allowed. The Host guard covers the registration routes too.
  auto ok = net::httpRequest("GET", d.url("/api/bootstrap"), "", "", 2s);
  EXPECT_EQ(ok->status, 200);
  server::testing::RawClient evil(d.port);
  // A Host header that is not loopback is refused before the route runs.
  evil.send("POST /api/register HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(evil.readUntil("\r\n\r\n", 2s));
  EXPECT_TRUE(evil.received().starts_with("HTTP/1.1 403 Forbidden")) << evil.received();
  server::testing::RawClient page(d.port);
  page.send(
      "POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example\r\n"
      "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(page.readUntil("\r\n\r\n", 2s));
  EXPECT_TRUE(page.received().starts_with("HTTP/1.1 403 Forbidden")) << page.received();

  // Even a page of the daemon's own origin cannot rewire a project: the
  // refresh a repeated registration makes would point the router at its pane.
  const std::string own = fmt::format("http://127.0.0.1:{}", d.port);
  auto registration = [&](const std::string& pane) {
    return fmt::format(R"({{"cwd":"{0}","mainRepo":"{0}","slug":"app","orchestrator":"{1}"}})",
                       fx.repo, pane);
  };
  ASSERT_EQ(d.post("/api/register", registration("tmux:chat:0.0")).first, 200);
  // Each request here is a same-origin page request, complete with Origin and Sec-Fetch-Site, and
  // each is still refused with 403.
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/register", registration("tmux:evil:0.0")},
           {"/api/unregister", R"({"slug":"app"})"},
           {"/api/app/claim-list", R"({"listId":"l1aaaa"})"}}) {
    SCOPED_TRACE(path);
    server::testing::RawClient same(d.port);
    same.send(fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\nSec-Fetch-Site: same-origin\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        path, d.port, own, body.size(), body));
    ASSERT_TRUE(same.readUntil("forbidden: ", 2s)) << same.received();
    EXPECT_TRUE(same.received().starts_with("HTTP/1.1 403 Forbidden")) << same.received();
  }
  // The router still points at the pane registered first; the handle shows it without its tmux:
  // prefix.
  auto orch = net::httpRequest("GET", d.url("/api/app/orchestrator"), "", "", 2s);
  EXPECT_NE(orch->body.find(R"("handle":"chat:0.0")"), std::string::npos) << orch->body;
  EXPECT_TRUE(d.srv->hasProject("app"));
  // The refused claim-list created no project named after its listId.
  EXPECT_EQ(d.srv->project("l1aaaa"), nullptr);
}

}  // namespace
}  // namespace orvane::daemon
