/*
 * Exercises HttpServer over real loopback sockets: keep-alive and HTTP/1.0 closing, header and
 * body deadlines and limits, peer checks answered 403 or 503, the connection cap, and the teardown
 * of many event streams and of idle connections at shutdown. Most tests use EchoServer, whose
 * handler writes back the method, decoded path, body and an "incomplete" mark, so replies can be
 * matched byte for byte. The stream and shutdown tests use LiveServer with a registered project
 * instead. EchoServer and the IPv4/IPv6 test run serve() on a thread of their own and call
 * shutdown() before joining it.
 */
#include "server/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "net/peer.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LiveServer;
using testing::ProjectFixture;
using testing::RawClient;

// Counts the names in a directory that do not start with a dot, so "." and ".." drop out; used on
// /proc/self/task and /proc/self/fd to count threads and descriptors. A directory that cannot be
// opened counts 0.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A plain echo server: method, path, body and the request count per
// connection, so the connection handling can be checked on its own.
struct EchoServer {
  std::unique_ptr<HttpServer> http;
  std::thread thread;
  int port = 0;
  // Clients may connect as soon as the constructor returns: the socket is already listening, so
  // their connections wait in its backlog until serve() accepts them.
  explicit EchoServer(HttpServerOptions options = {}) {
    http = std::make_unique<HttpServer>(
        [](ResponseWriter& w, Request& r) {
          w.header().set("Content-Type", "text/plain");
          w.write(fmt::format("{} {} [{}]{}", r.method, r.path, r.body,
                              r.bodyIncomplete ? " incomplete" : ""));
        },
        options);
    auto fd = listenLoopback(0);
    port = localPort(fd->get());
    thread = std::thread([this, fd = std::make_shared<UniqueFd>(std::move(*fd))] {
      (void)http->serve(std::move(*fd));
    });
  }
  // shutdown() has to come before join(), because serve() keeps accepting until it is called and
  // the join would otherwise never return.
  ~EchoServer() {
    http->shutdown(2s);
    thread.join();
  }
};

TEST(HttpServerTest, KeepAliveLengthsAndCloses) {
  EchoServer echo;
  RawClient c(echo.port);
  // Two pipelined requests in one write: Content-Length 3 ends the first body at "xyz", so the
  // bytes that follow are parsed as the second request.
  ASSERT_TRUE(
      c.send("POST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
             "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("GET /second []", 2s));
  // 15 is the length of "POST /a b [xyz]": the path's %20 is decoded to a space and the query is
  // not part of r.path.
  EXPECT_NE(
      c.received().find("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n"
                        "POST /a b [xyz]"),
      std::string::npos)
      << c.received();
  // HTTP/1.0 without a keep-alive header: the reply must announce Connection: close and the server
  // must hang up after it.
  RawClient old(echo.port);
  ASSERT_TRUE(old.send("GET /x HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(old.closedWithin(2s));
  EXPECT_NE(old.received().find("Connection: close\r\n"), std::string::npos);
}

TEST(HttpServerTest, SilentSlowAndOversizedClientsAreDropped) {
  HttpServerOptions opt;
  opt.headerTimeout = 200ms;
  opt.ioTimeout = 200ms;
  opt.maxBodyBytes = 1000;
  EchoServer echo(opt);

  // Sends nothing at all: the 200 ms header deadline runs from the connection itself, so it is
  // closed without any reply.
  RawClient silent(echo.port);
  EXPECT_TRUE(silent.closedWithin(2s));
  // An unfinished head is dropped silently, with no status line written.
  RawClient partial(echo.port);
  partial.send("GET /slow HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(partial.closedWithin(2s));
  EXPECT_EQ(partial.received(), "");
  // A byte every 20 ms keeps the connection busy but the head never ends
  // in time: the deadline runs from its first byte, not from the last.
  RawClient trickle(echo.port);
  const std::string head = "GET /trickle HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(200, 'a');
  size_t sent = 0;
  // The loop stops at the first failed send, which is how the test sees that the server has hung
  // up.
  for (; sent < head.size() && trickle.send(head.substr(sent, 1)); ++sent) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(sent, head.size());  // cut off after about 10 of the 230 bytes
  EXPECT_TRUE(trickle.closedWithin(2s));
  EXPECT_EQ(trickle.received(), "");

  // The declared 5000 bytes exceed maxBodyBytes of 1000, so the server answers 413 without reading
  // the body and closes.
  RawClient huge(echo.port);
  huge.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_TRUE(huge.closedWithin(2s));
  EXPECT_TRUE(huge.received().starts_with("HTTP/1.1 413 ")) << huge.received();

  // Only 3 of the 10 bytes arrive: after ioTimeout the handler still runs, with the partial body
  // and bodyIncomplete set, and the connection is then closed.
  RawClient stalled(echo.port);
  stalled.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(stalled.readUntil("[abc] incomplete", 2s));
  EXPECT_TRUE(stalled.closedWithin(2s));

  // A request line Beast cannot parse gets a 400 and the connection is closed.
  RawClient garbage(echo.port);
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(garbage.closedWithin(2s));
  EXPECT_TRUE(garbage.received().starts_with("HTTP/1.1 400 ")) << garbage.received();
}

// Another user's connection is refused; one whose owner cannot be looked
// up (the daemon is out of descriptors) is asked to come back, never told
// it is a stranger. Both are logged.
TEST(HttpServerTest, PeersAreRefusedOrAskedToComeBack) {
  // Each case pairs a fixed peer verdict with the status line the client must see and the tail of
  // the single log line.
  struct Case {
    net::PeerCheck check;
    std::string reply, line;
  } cases[] = {
      {{net::PeerOwner::OtherUser, "uid 65534"},
       "HTTP/1.1 403 Forbidden\r\n",
       "status=403 reason=another user: uid 65534"},
      {{net::PeerOwner::Unknown, "socket diagnostics: too many open files"},
       "HTTP/1.1 503 Service Unavailable\r\n",
       "status=503 reason=cannot tell who is connecting: socket diagnostics: too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> lines;
    std::mutex mu;
    HttpServerOptions opt;
    // The check ignores the descriptor and returns the case's verdict, so both refusal paths run
    // without any real lookup.
    opt.checkPeer = [&](int) { return c.check; };
    // The logger is called from connection threads, so the lines are guarded by the mutex.
    opt.logger = [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    {
      // The inner scope destroys the server, which shuts it down and joins it, before the lines
      // are read, so the refusal has certainly been logged by then.
      EchoServer echo(opt);
      RawClient client(echo.port);
      client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_TRUE(client.closedWithin(2s));
      EXPECT_TRUE(client.received().starts_with(c.reply)) << client.received();
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("level=warn component=server event=refused peer=127.0.0.1:"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
  }
  // The 503 asks to come back and says why.
  HttpServerOptions opt;
  // A separate server for the 503 reply's headers and body.
  opt.checkPeer = [](int) {
    return net::PeerCheck{net::PeerOwner::Unknown, "socket diagnostics: too many open files"};
  };
  EchoServer echo(opt);
  RawClient client(echo.port);
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(client.closedWithin(2s));
  EXPECT_NE(client.received().find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_TRUE(client.received().ends_with(
      "503 service unavailable: the daemon cannot tell who is connecting (socket diagnostics: "
      "too many open files); try again shortly\n"))
      << client.received();
}

// The real lookup, on connections of our own, over IPv4 and IPv6.
TEST(HttpServerTest, OwnConnectionsPassTheRealPeerCheck) {
  HttpServerOptions opt;
  std::vector<net::PeerCheck> seen;
  std::mutex mu;
  // Runs the real lookup and records each verdict, so the test can check afterwards how many
  // checks ran and what they found.
  opt.checkPeer = [&](int fd) {
    auto check = net::checkClient(fd);
    std::lock_guard lock(mu);
    seen.push_back(check);
    return check;
  };
  auto http = std::make_unique<HttpServer>(
      [](ResponseWriter& w, Request& r) { w.write(fmt::format("port {}", r.localPort)); }, opt);
  std::vector<UniqueFd> listeners;
  // The IPv6 listener takes the same port number as the IPv4 one; that works because
  // listenLoopback6 binds IPv6 only.
  listeners.push_back(std::move(*listenLoopback(0)));
  const int port = localPort(listeners.back().get());
  auto six = listenLoopback6(port);
  ASSERT_TRUE(six) << six.error().message();
  listeners.push_back(std::move(*six));
  std::jthread serving(
      [&, fds = std::move(listeners)]() mutable { (void)http->serve(std::move(fds)); });

  RawClient v4(port);
  v4.send("GET /me HTTP/1.1\r\nHost: h\r\n\r\n");
  // The handler writes r.localPort, so the reply shows which listener the request came in on.
  EXPECT_TRUE(v4.readUntil(fmt::format("port {}", port), 2s)) << v4.received();
  // A raw socket connects to [::1] directly, so the second connection comes in through the IPv6
  // listener.
  UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Connection: close makes the server hang up after its reply, so the recv loop below ends at end
  // of file.
  const std::string req = "GET /me HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(v6.get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(v6.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  EXPECT_TRUE(got.ends_with(fmt::format("port {}", port))) << got;
  http->shutdown(2s);
  serving.join();
  std::lock_guard lock(mu);
  // One check per connection: two connections, two checks, and both must find our own user.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& check : seen) {
    EXPECT_EQ(check.owner, net::PeerOwner::SameUser) << check.detail;
  }
}

// Beyond the cap a connection is answered 503 at once, without a thread
// of its own, and logged; once one ends, the next is served.
TEST(HttpServerTest, ConnectionsBeyondTheCapAreTurnedAway) {
  std::vector<std::string> lines;
  std::mutex mu;
  HttpServerOptions opt;
  opt.maxConnections = 3;
  opt.headerTimeout = 30s;  // the held connections stay until closed
  opt.logger = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  EchoServer echo(opt);
  std::vector<std::unique_ptr<RawClient>> held;
  // Three clients that send nothing fill every slot, because the 30 s header deadline keeps them
  // open.
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(echo.port));
  // Accepting is asynchronous, so wait until all three connection threads are running before
  // trying a fourth.
  ASSERT_TRUE(eventually([&] { return echo.http->activeConnections() == 3; }));
  for (int i = 0; i < 2; ++i) {
    RawClient extra(echo.port);
    extra.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(extra.closedWithin(2s));
    EXPECT_TRUE(extra.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
        << extra.received();
    EXPECT_TRUE(extra.received().ends_with(
        "503 service unavailable: too many connections to the daemon; try again shortly\n"));
  }
  EXPECT_EQ(echo.http->activeConnections(), 3u);
  {
    std::lock_guard lock(mu);
    // Two refusals within a second: one line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("status=503 reason=too many connections (3 open)")) << lines[0];
  }
  // Closing one client frees its slot once its thread sees the hang-up and ends.
  held.front()->close();
  ASSERT_TRUE(eventually([&] { return echo.http->activeConnections() == 2; }));
  RawClient next(echo.port);
  next.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(next.readUntil("GET /next []", 2s)) << next.received();
}

// Hundreds of streams opened and dropped leave no thread or descriptor
// behind, and while many are open other requests are still answered.
TEST(HttpServerTest, StreamsComeAndGoWithoutLeaks) {
  // A throwaway project for the board to serve.
  ProjectFixture fx;
  HttpServerOptions options;
  options.maxConnections = 1000;  // above the daemon's cap: the threads are what is counted
  LiveServer live({}, options);
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  auto state = live.board->project("p");
  {  // warm up lazily created things (the cache, the debug machinery)
    RawClient warm(live.port);
    warm.get("/api/p/tasks");
    ASSERT_TRUE(warm.readUntil("canDispatch", 5s));
  }
  ASSERT_TRUE(eventually([&] { return live.http->activeConnections() == 0; }));
  // The baseline is taken after the warm-up, so threads and descriptors created lazily on first
  // use are not counted as leaks.
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");

  std::vector<std::unique_ptr<RawClient>> streams;
  // Each event stream holds a connection thread for as long as it is open.
  for (int i = 0; i < 500; ++i) {
    streams.push_back(std::make_unique<RawClient>(live.port));
    ASSERT_TRUE(streams.back()->get("/api/p/events"));
  }
  ASSERT_TRUE(eventually([&] { return state->hub.subscribers() == 500; }, 30s));
  // With 500 streams open, a plain request must still be answered, since each connection has a
  // thread of its own.
  RawClient tasks(live.port);
  tasks.get("/api/p/tasks");
  EXPECT_TRUE(tasks.readUntil("canDispatch", 5s));
  tasks.close();
  for (size_t i = 0; i < streams.size(); i += 2) streams[i]->close();  // half hang up
  live.board->notify("p");
  // Destroying the remaining clients closes their sockets.
  streams.clear();  // the rest too
  ASSERT_TRUE(eventually([&] { return state->hub.subscribers() == 0; }, 10s));
  ASSERT_TRUE(eventually([&] { return live.http->activeConnections() == 0; }, 10s));
  // At or below the baseline: every stream thread and socket is gone.
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") <= threads; }));
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/fd") <= fds; }));
}

TEST(HttpServerTest, ShutdownEndsIdleConnectionsAndStreams) {
  ProjectFixture fx;
  auto live = std::make_unique<LiveServer>();
  ASSERT_TRUE(live->board->registerProject(fx.scope("p")));
  RawClient idle(live->port);
  // A completed request leaves this connection idle in keep-alive.
  idle.get("/api/p/orchestrator");
  ASSERT_TRUE(idle.readUntil("canDispatch", 2s));
  RawClient stream(live->port);
  stream.get("/api/p/events");
  // The stream has sent its first event, so it is open on the server side.
  ASSERT_TRUE(stream.readUntil("data: ", 2s));
  auto start = std::chrono::steady_clock::now();
  // Both connections end promptly, so shutdown reports success long before its 2 s grace runs out.
  EXPECT_TRUE(live->http->shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_TRUE(stream.closedWithin(1s));
  // Destroys the board and HTTP server after the shutdown has already run.
  live.reset();
}

}  // namespace
}  // namespace orvane::server
