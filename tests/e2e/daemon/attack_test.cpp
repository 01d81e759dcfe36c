// Attacks on the channel from board clicks into the developer's chat, made
// the way another local user, a web page in the developer's browser or a
// rogue local process would make them. Each one must fail: nothing foreign
// is typed into the chat, no click is taken or queued from another site,
// no project takes another over, and the daemon stays up and stops on time.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>

#include "base/files.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends raw bytes and reads the answer until the server closes (or 5 s).
std::string rawExchange(int port, const std::string& request) {
  return exchangeOn(connectLoopback(port), request);
}

// Whether a process we did not start (reparented, perhaps never reaped) has
// ended: gone, or a zombie.
bool processEnded(const std::string& pid) {
  auto stat = files::readFile("/proc/" + pid + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

int statusOf(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ")) return -1;
  return std::atoi(reply.c_str() + 9);
}

class Attack : public LoopProject {
 protected:
  void SetUp() override {
    LoopProject::SetUp();
    // The user's own chat registers the project with its pane.
    startChat(chatEnv());
    typeInChat("/orvane-start");
    ASSERT_TRUE(eventually(
        [&] { return chatScreen().find("orvane router: background pid") != std::string::npos; },
        60s))
        << chatScreen();
    // The router claims its pid file before it polls.
    ASSERT_TRUE(eventually([&] { return !routerPid().empty(); }));
  }

  // Extra environment for the chat, and so for the router it starts.
  virtual std::string chatEnv() const { return ""; }

  // A request as a browser sends it, with the given extra header lines.
  int browserRequest(const std::string& method, const std::string& path, const std::string& headers,
                     const std::string& body = "") {
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        method, path, port, headers, body.size(), body);
    return statusOf(rawExchange(port, req));
  }
};

// A web page in the developer's browser: another site, a local dev server's
// page, and even the daemon's own page cannot take the queued clicks.
TEST_F(Attack, BrowserPagesCannotClickOrTakeClicks) {
  const std::string click = R"({"taskId":"a1b2c3","agentId":"fake"})";
  struct Case {
    std::string what, method, path, headers, body;
  } cases[] = {
      {"a cross-site page polls the queue (no-cors)", "GET", api("actions"),
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", ""},
      {"the daemon's own page polls the queue", "GET", api("actions"),
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", ""},
      {"a local dev server's page clicks", "POST", api("dispatch"),
       "Origin: http://localhost:3000\r\n", click},
      {"the same host on another port clicks", "POST", api("approve"),
       "Origin: http://127.0.0.1:8080\r\n", R"({"taskId":"a1b2c3"})"},
      {"a same-site page without Origin", "POST", api("discard"), "Sec-Fetch-Site: same-site\r\n",
       R"({"taskId":"a1b2c3"})"},
      {"another site reads the board", "GET", api("tasks"), "Origin: http://evil.example\r\n", ""},
      {"another site registers a project", "POST", "/api/register",
       "Origin: http://evil.example\r\n", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(browserRequest(c.method, c.path, c.headers, c.body), 403);
  }
  // The board's own page may click; the router still gets the click.
  EXPECT_EQ(browserRequest("POST", api("approve"),
                           fmt::format("Origin: http://localhost:{}\r\nSec-Fetch-Site: "
                                       "same-origin\r\n",
                                       port),
                           R"({"taskId":"zz9999"})"),
            202);
  ASSERT_TRUE(eventually([&] { return chatScreen().find("zz9999") != std::string::npos; }, 10s))
      << chatScreen();
}

// Any agent id the backlog allows can be clicked, gpt-4.1 included; nothing
// else ends up in the queue, and the queue does not grow without bound.
TEST_F(Attack, AgentIdsAndQueueBounds) {
  auto dotted = http("POST", api("dispatch"), R"({"taskId":"zz0001","agentId":"gpt-4.1"})");
  EXPECT_EQ(dotted.status, 202) << dotted.body;
  EXPECT_EQ(http("POST", api("dispatch"), R"({"taskId":"zz0002","agentId":"x;reboot"})").status,
            400);
  // Typed as `/orvane-dispatch zz0002 --orchestrator`, it would read as an option.
  for (const char* flagLike : {"--orchestrator", "-h", ".hidden"}) {
    auto refused = http("POST", api("dispatch"),
                        fmt::format(R"({{"taskId":"zz0002","agentId":"{}"}})", flagLike));
    EXPECT_EQ(refused.status, 400) << flagLike << ": " << refused.body;
  }
  // Stop the router so nothing drains the queue, then flood it; the chat's
  // registration is repeated now and then, which keeps the project clickable.
  signalPid(routerPid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return routerPid().empty(); }, 5s));
  const std::string registration = fmt::format(
      R"({{"cwd":"{0}","mainRepo":"{0}","slug":"shop","orchestrator":"tmux:chat:0.0"}})", repo);
  int accepted = 0;
  Reply last;
  for (int i = 0; i < 1100; ++i) {
    if (i % 100 == 0) {
      ASSERT_EQ(http("POST", "/api/register", registration).status, 409);
    }
    last = http("POST", api("approve"), R"({"taskId":"zz0003"})");
    if (last.status != 202) break;
    ++accepted;
  }
  EXPECT_EQ(last.status, 429) << last.body;
  EXPECT_NE(last.body.find("action queue is full"), std::string::npos) << last.body;
  EXPECT_GE(accepted, 990);
  EXPECT_LE(accepted, 1000);
}

// One line of bytes that are not UTF-8 on the control socket: answered, and
// the daemon keeps serving and still stops when asked.
TEST_F(Attack, MalformedControlLinesAreAnswered) {
  for (std::string line : {std::string("\xff\xfe\n"), std::string("{\"op\":\"\xc3\x28\"}\n"),
                           std::string("{\"op\":[1,{\"x\":\"\xed\xa0\x80\"}]}\n")}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("{\"error\":\"") ||
                std::string_view(buf, static_cast<size_t>(n)).starts_with("{\"ok\":false"))
        << std::string(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(http("GET", "/api/bootstrap").status, 200);
}

// A request that never finishes does not hold the daemon up: stop ends it
// within its 2 s drain, and the socket of a newer daemon is left alone.
TEST_F(Attack, ShutdownIsBoundedAndLeavesAnotherDaemonsSocket) {
  // A client that announces a body and never sends it.
  int stalled = connectLoopback(port);
  ASSERT_GE(stalled, 0);
  std::string head = fmt::format(
      "POST /api/shop/approve HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/json\r\nContent-Length: 100\r\n\r\n{{",
      port);
  ::send(stalled, head.data(), head.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(200ms);
  // Meanwhile the socket file is replaced by someone else's.
  const std::string path = sockPath();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The daemon is reached by its signal now (its socket is not its own).
  auto log = home.read(".orvane/debug.log");
  auto at = log.rfind(fmt::format("action=start port={} pid=", port));
  ASSERT_NE(at, std::string::npos);
  const std::string daemonPid = std::to_string(std::atoi(log.c_str() + log.find("pid=", at) + 4));
  auto started = std::chrono::steady_clock::now();
  signalPid(daemonPid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return processEnded(daemonPid); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  struct stat after {};
  EXPECT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(stalled);
  ::close(other);
  ::unlink(path.c_str());
}

// A server on the daemon's port that is not the user's daemon: after
// `orvane stop` or a crash, anyone may bind the port and answer the router.
class Impostor : public LoopProject {
 protected:
  void SetUp() override {
    LoopProject::SetUp();
    startChat();
  }
  void TearDown() override {
    for (pid_t pid : {router, impostor}) {
      if (pid > 1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    LoopProject::TearDown();
  }
  // Serves `actions` on the daemon's port, run as `user` ("" for ourselves).
  void startImpostor(const std::string& actions, const std::string& user) {
    std::vector<std::string> argv;
    if (!user.empty()) {
      argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
    }
    // The script travels on the command line: another user may not be able
    // to read this checkout.
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", readFixture("impostor-daemon"),
                             std::to_string(port), "tmux:chat:0.0", actions});
    auto pid = proc::spawn(argv, {.cwd = "/"});
    ASSERT_TRUE(pid) << pid.error().message();
    impostor = *pid;
    ASSERT_TRUE(eventually([&] { return !portFree(port); }, 10s));
  }
  static std::string readFixture(const std::string& name) {
    auto text = files::readFile(std::string(FIXTURES_DIR) + "/" + name);
    return text ? *text : "";
  }
  // The router of the project, in the foreground as `orvane watch`.
  void startRouter() { router = spawnRouter(logs.file("router.out")); }
  std::string routerOut() { return logs.read("router.out"); }
  pid_t router = -1, impostor = -1;
  TempDir logs;
};

TEST_F(Impostor, AnotherUsersServerIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  startImpostor(R"([{"id":"i1","kind":"approve","taskId":"a1b2c3"},)"
                R"({"id":"i2","kind":"notify","taskId":"a1b2c3","message":"echo pwned"}])",
                "nobody");
  startRouter();
  ASSERT_TRUE(eventually(
      [&] { return routerOut().find("the server is run by another user") != std::string::npos; },
      20s))
      << routerOut();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(chatScreen().find("orvane-approve"), std::string::npos) << chatScreen();
  EXPECT_EQ(chatScreen().find("pwned"), std::string::npos) << chatScreen();
}

TEST_F(Impostor, OnlyReviewRequestsAreTypedFromNotices) {
  startImpostor(
      R"([{"id":"i1","kind":"notify","taskId":"a1b2c3","message":"echo pwned"},)"
      R"({"id":"i2","kind":"notify","taskId":"a1b2c3","message":"/orvane-review a1b2c3; echo pwned"},)"
      R"({"id":"i3","kind":"notify","taskId":"a1b2c3","message":"/orvane-review d4e5f6"},)"
      R"({"id":"i4","kind":"dispatch","taskId":"a1b2c3","agentId":"x; echo pwned"},)"
      R"({"id":"i5","kind":"notify","taskId":"d4e5f6","message":"/orvane-review d4e5f6"}])",
      "");
  startRouter();
  ASSERT_TRUE(eventually(
      [&] { return chatScreen().find("/orvane-review d4e5f6") != std::string::npos; }, 20s))
      << chatScreen() << routerOut();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(chatScreen().find("pwned"), std::string::npos) << chatScreen();
  EXPECT_EQ(chatScreen().find("/orvane-review a1b2c3"), std::string::npos) << chatScreen();
  EXPECT_NE(routerOut().find("watch: notify a1b2c3 refused"), std::string::npos) << routerOut();
}

// A router whose project or chat is gone ends by itself; `orvane stop` ends
// the routers of the daemon it stops. It looks between polls, which are
// short here so that it does so every second or two.
class RouterLife : public Attack {
 protected:
  std::string chatEnv() const override { return "ORVANE_TEST_POLL_WAIT_MS=1000"; }
};

TEST_F(RouterLife, EndsWhenTheProjectDirectoryIsDeleted) {
  const std::string pid = routerPid();
  ASSERT_FALSE(pid.empty());
  sh("rm -rf " + repo, root.path());
  EXPECT_TRUE(eventually([&] { return processEnded(pid); }, 20s));
  EXPECT_NE(home.read(".orvane/router-shop.log").find("project directory"), std::string::npos)
      << home.read(".orvane/router-shop.log");
}

TEST_F(RouterLife, EndsWhenTheChatPaneIsClosed) {
  const std::string pid = routerPid();
  ASSERT_FALSE(pid.empty());
  tmux("kill-session -t chat");
  EXPECT_TRUE(eventually([&] { return processEnded(pid); }, 20s));
  EXPECT_NE(home.read(".orvane/router-shop.log").find("orchestrator pane"), std::string::npos)
      << home.read(".orvane/router-shop.log");
  EXPECT_EQ(routerPid(), "");  // its pid file went with it
}

TEST_F(RouterLife, StopEndsTheRouters) {
  const std::string pid = routerPid();
  ASSERT_FALSE(pid.empty());
  auto stop = orvane({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(eventually([&] { return processEnded(pid); }, 10s));
}

// Two checkouts with the same folder name, each with its own chat: each
// keeps its own slug, router and pane.
TEST_F(Attack, SameNamedRepositoriesKeepTheirOwnChats) {
  const std::string other = root.file("elsewhere/shop");
  sh("mkdir -p " + other + " && cp " + repo + "/TODO.md " + other + "/", root.path());
  initRepo(other);
  sh("git add TODO.md && git commit -qm backlog", other);
  sh(tmuxEnv() + " tmux new-session -d -s chat2 -x 200 -y 50 -c '" + other + "' '" + FIXTURES_DIR +
         "/fake-chat'",
     other);
  auto screen2 = [&] { return tmux("capture-pane -p -t chat2 -S -200", false).out; };
  ASSERT_TRUE(eventually([&] { return screen2().find("fake chat: ready") != std::string::npos; }));
  tmux("send-keys -t chat2 -l '/orvane-start'");
  tmux("send-keys -t chat2 Enter");
  ASSERT_TRUE(eventually(
      [&] { return screen2().find("orvane router: background pid") != std::string::npos; }, 60s))
      << screen2();
  const std::string first = routerPid();
  ASSERT_TRUE(eventually([&] { return !routerPid("shop-2").empty(); })) << screen2();
  EXPECT_FALSE(processEnded(first));  // the first router lives on

  auto orchestrator = [&](const std::string& slug) {
    return http("GET", "/api/" + slug + "/orchestrator").body;
  };
  EXPECT_NE(orchestrator("shop").find(R"("handle":"chat:)"), std::string::npos)
      << orchestrator("shop");
  EXPECT_NE(orchestrator("shop-2").find(R"("handle":"chat2:)"), std::string::npos)
      << orchestrator("shop-2");
  // A click on the first project reaches the first chat only.
  ASSERT_EQ(http("POST", api("approve"), R"({"taskId":"zz1111"})").status, 202);
  ASSERT_TRUE(eventually([&] { return chatScreen().find("zz1111") != std::string::npos; }, 10s))
      << chatScreen();
  EXPECT_EQ(screen2().find("zz1111"), std::string::npos) << screen2();

  // Every command of the second checkout addresses its own project, not the
  // one its folder name would give.
  auto inOther = [&](const std::vector<std::string>& args) {
    return runOrvane(args, other, home.path(), env, program());
  };
  EXPECT_EQ(inOther({"path", "slug"}).out, "shop-2\n");
  EXPECT_EQ(orvane({"path", "slug"}).out, "shop\n");
  EXPECT_EQ(inOther({"path", "url"}).out, fmt::format("http://127.0.0.1:{}/shop-2/\n", port));
  // A dispatch that names no chat asks the daemon for its project's: the second one.
  auto dispatched = inOther({"dispatch", "a1b2c3", "fake"});
  ASSERT_EQ(dispatched.status, 0) << dispatched.err;
  EXPECT_NE(home.read(".orvane/tasks/a1b2c3/meta.json").find(R"("orchestratorHandle": "chat2:)"),
            std::string::npos)
      << home.read(".orvane/tasks/a1b2c3/meta.json");
}

}  // namespace
}  // namespace orvane::testing
