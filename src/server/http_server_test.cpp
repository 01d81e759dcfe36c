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
  ~EchoServer() {
    http->shutdown(2s);
    thread.join();
  }
};

TEST(HttpServerTest, KeepAliveLengthsAndCloses) {
  EchoServer echo;
  RawClient c(echo.port);
  ASSERT_TRUE(
      c.send("POST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
             "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("GET /second []", 2s));
  EXPECT_NE(
      c.received().find("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n"
                        "POST /a b [xyz]"),
      std::string::npos)
      << c.received();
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

  RawClient silent(echo.port);
  EXPECT_TRUE(silent.closedWithin(2s));
  RawClient partial(echo.port);
  partial.send("GET /slow HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(partial.closedWithin(2s));
  EXPECT_EQ(partial.received(), "");

  RawClient huge(echo.port);
  huge.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_TRUE(huge.closedWithin(2s));
  EXPECT_TRUE(huge.received().starts_with("HTTP/1.1 413 ")) << huge.received();

  RawClient stalled(echo.port);
  stalled.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(stalled.readUntil("[abc] incomplete", 2s));
  EXPECT_TRUE(stalled.closedWithin(2s));

  RawClient garbage(echo.port);
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(garbage.closedWithin(2s));
  EXPECT_TRUE(garbage.received().starts_with("HTTP/1.1 400 ")) << garbage.received();
}

TEST(HttpServerTest, RefusedPeersGetA403) {
  HttpServerOptions opt;
  opt.allowPeer = [](int) { return false; };
  EchoServer echo(opt);
  RawClient c(echo.port);
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.received();
}

TEST(Peer, TheOwnerOfTheClientSocketIsFoundInTheSocketTable) {
  HttpServerOptions opt;
  std::atomic<int> ownUid{-1};
  std::atomic<int> diagUid{-1};
  opt.allowPeer = [&](int fd) {
    auto uid = net::peerUid(fd);
    ownUid = uid ? static_cast<int>(*uid) : -2;
    auto diag = net::peerUidByDiag(fd);
    diagUid = diag ? static_cast<int>(*diag) : -2;
    return net::peerIsSameUser(fd);
  };
  EchoServer echo(opt);
  RawClient c(echo.port);
  c.send("GET /me HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.readUntil("GET /me", 2s));
  EXPECT_EQ(ownUid, static_cast<int>(::geteuid()));
  EXPECT_EQ(diagUid, static_cast<int>(::geteuid()));

  // The same lookup on a connection of our own, against a table where the
  // client's socket belongs to someone else.
  testing::TempDir procNet;
  socklen_t len = sizeof(sockaddr_in);
  auto hexOf = [](const sockaddr_in& a) {
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
  };
  UniqueFd listener = std::move(*listenLoopback(0));
  RawClient dial(localPort(listener.get()));
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  sockaddr_in dialLocal{}, dialRemote{};
  ASSERT_EQ(::getsockname(dial.fd(), reinterpret_cast<sockaddr*>(&dialLocal), &len), 0);
  ASSERT_EQ(::getpeername(dial.fd(), reinterpret_cast<sockaddr*>(&dialRemote), &len), 0);
  procNet.write(
      "tcp",
      "header\n" +
          fmt::format("   0: {} {} 01 0:0 0:0 0  4242 0 1\n", hexOf(dialRemote), hexOf(dialLocal)) +
          fmt::format("   1: {} {} 01 0:0 0:0 0  1234 0 2\n", hexOf(dialLocal), hexOf(dialRemote)));
  EXPECT_EQ(net::peerUid(accepted.get(), procNet.path()), std::optional<uid_t>(1234));
  procNet.write("tcp", "header\n");
  EXPECT_EQ(net::peerUid(accepted.get(), procNet.path()), std::nullopt);
}

// Hundreds of streams opened and dropped leave no thread or descriptor
// behind, and while many are open other requests are still answered.
TEST(HttpServerTest, StreamsComeAndGoWithoutLeaks) {
  ProjectFixture fx;
  LiveServer live;
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  auto state = live.board->project("p");
  {  // warm up lazily created things (the cache, the debug machinery)
    RawClient warm(live.port);
    warm.get("/api/p/tasks");
    ASSERT_TRUE(warm.readUntil("canDispatch", 5s));
  }
  ASSERT_TRUE(eventually([&] { return live.http->activeConnections() == 0; }));
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");

  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 500; ++i) {
    streams.push_back(std::make_unique<RawClient>(live.port));
    ASSERT_TRUE(streams.back()->get("/api/p/events"));
  }
  ASSERT_TRUE(eventually([&] { return state->hub.subscribers() == 500; }, 30s));
  RawClient tasks(live.port);
  tasks.get("/api/p/tasks");
  EXPECT_TRUE(tasks.readUntil("canDispatch", 5s));
  tasks.close();
  for (size_t i = 0; i < streams.size(); i += 2) streams[i]->close();  // half hang up
  live.board->notify("p");
  streams.clear();  // the rest too
  ASSERT_TRUE(eventually([&] { return state->hub.subscribers() == 0; }, 10s));
  ASSERT_TRUE(eventually([&] { return live.http->activeConnections() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") <= threads; }));
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/fd") <= fds; }));
}

TEST(HttpServerTest, ShutdownEndsIdleConnectionsAndStreams) {
  ProjectFixture fx;
  auto live = std::make_unique<LiveServer>();
  ASSERT_TRUE(live->board->registerProject(fx.scope("p")));
  RawClient idle(live->port);
  idle.get("/api/p/orchestrator");
  ASSERT_TRUE(idle.readUntil("canDispatch", 2s));
  RawClient stream(live->port);
  stream.get("/api/p/events");
  ASSERT_TRUE(stream.readUntil("data: ", 2s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(live->http->shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_TRUE(stream.closedWithin(1s));
  live.reset();
}

}  // namespace
}  // namespace orvane::server
