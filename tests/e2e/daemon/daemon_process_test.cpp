// The daemon as a real process: `orvane start --foreground` with its own
// home and port, driven over HTTP as boards and routers drive it.
#include <fcntl.h>
#include <sys/wait.h>

#include "net/http_client.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Adds to LoopProject a daemon run as a child process, with its stdout and stderr appended to
// logs/daemon.out, and a bounded wait for that child's exit status.
class DaemonProcess : public LoopProject {
 protected:
  // Starts `orvane start --foreground` in the project; its output goes to
  // a file the test can read.
  pid_t startDaemon(std::vector<std::string> extraEnv = {}) {
    // The inherited environment minus these four variables, so the daemon sees only the scratch
    // home and the test's salt; extraEnv comes last.
    auto e = proc::environWithout({"HOME", "ORVANE_HOME", "TMUX", "ORVANE_STAMP_SALT"});
    e.push_back("HOME=" + home.path());
    e.push_back("ORVANE_HOME=" + home.path());
    e.push_back("ORVANE_STAMP_SALT=" + salt);
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    // Append mode keeps the output of every daemon one test starts in the same file, and O_CLOEXEC
    // closes the parent's descriptor on exec.
    int out =
        ::open(logs.file("daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = proc::spawn({ORVANE_BIN, "start", "--foreground"},
                           {.cwd = repo, .env = e, .stdoutFd = out, .stderrFd = out});
    ::close(out);
    // A failed spawn records a test failure and returns -1, which waitExit treats as nothing to
    // wait for.
    EXPECT_TRUE(pid);
    return pid ? *pid : -1;
  }
  bool listening() { return http("GET", "/api/bootstrap").status == 200; }
  // Polls waitpid with WNOHANG every 20 ms until the child is reaped and returns its raw wait
  // status, or -1 once limit passes; callers decode it with WEXITSTATUS or compare it with 0 for a
  // clean exit.
  int waitExit(pid_t pid, std::chrono::milliseconds limit = 5s) {
    // Pids of 1 or less are refused: -1 from a failed spawn, and 0 or -1 would make waitpid reap
    // any child.
    if (pid <= 1) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  TempDir logs;
};

TEST_F(DaemonProcess, RegistrationQueueStreamAndStop) {
  // A 300 ms lease lets the test see an unacknowledged action delivered again after a short sleep.
  pid_t pid = startDaemon({"ORVANE_TEST_LEASE_MS=300"});
  ASSERT_TRUE(eventually([&] { return listening(); }, 10s)) << logs.read("daemon.out");
  // The daemon registered its own directory, without an orchestrator.
  ASSERT_TRUE(eventually([&] { return http("GET", api("tasks")).status == 200; }, 10s));
  // With no orchestrator registered, a dispatch is refused with 409.
  EXPECT_EQ(http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})").status, 409);

  // A chat registers the same project with its pane: a refresh.
  auto reg = http(
      "POST", "/api/register",
      fmt::format(
          R"({{"cwd":"{0}","mainRepo":"{0}","slug":"shop","chatEnv":"claude-code","orchestrator":"tmux:chat:0.0"}})",
          repo));
  EXPECT_EQ(reg.status, 409) << reg.body;
  // A registration carrying a different stamp is refused, and the body names the mismatch.
  auto foreign =
      http("POST", "/api/register",
           fmt::format(R"({{"cwd":"{0}","mainRepo":"{0}","stamp":"someone|else||"}})", repo));
  EXPECT_EQ(foreign.status, 409);
  EXPECT_NE(foreign.body.find("source-stamp mismatch"), std::string::npos);

  // A stream sees the backlog change, and the queue announces the review.
  RawStream stream(port, "/api/shop/events");
  // Waiting for the first lists payload means the stream is subscribed before the dispatch, so its
  // later events reach it.
  ASSERT_TRUE(stream.waitFor("{\"lists\""));
  EXPECT_EQ(http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})").status, 202);
  // A task id containing shell characters is rejected with 400.
  EXPECT_EQ(
      http("POST", api("dispatch"), R"({"taskId":"a1b2c3; rm -rf ~","agentId":"fake"})").status,
      400);
  auto leased = http("GET", api("actions"));
  ASSERT_NE(leased.body.find(R"("kind":"dispatch","taskId":"a1b2c3","agentId":"fake")"),
            std::string::npos)
      << leased.body;
  // The action id is the 16 characters after the first "id":" in the body; for a body beginning
  // [{"id":"0123456789abcdef", it yields 0123456789abcdef.
  std::string id = leased.body.substr(leased.body.find("\"id\":\"") + 6, 16);
  EXPECT_EQ(http("POST", api("ack"), R"({"id":")" + id + R"("})").status, 200);
  EXPECT_EQ(http("POST", api("review-ack"), R"({"taskId":"a1b2c3","kind":"dispatch"})").status,
            200);

  auto text = backlog();
  git("branch task/d4e5f6-second-task");  // as if an agent had worked on it
  // Replaces the five characters "- [ ]" with "- [?]"; together with the task branch this puts the
  // task in review.
  text.replace(text.find("- [ ] Second task"), 5, "- [?]");
  root.write("shop/TODO.md", text);
  ASSERT_TRUE(stream.waitFor("\"status\":\"review\""));
  auto notify = http("GET", api("actions"));
  EXPECT_NE(
      notify.body.find(R"("kind":"notify","taskId":"d4e5f6","message":"/orvane-review d4e5f6")"),
      std::string::npos)
      << notify.body;
  // Not acknowledged: delivered again after the (shortened) lease.
  std::this_thread::sleep_for(400ms);
  // The 400 ms sleep outlasts the 300 ms lease, so this poll gets the notification again, now with
  // attempts 1.
  EXPECT_NE(http("GET", api("actions")).body.find(R"("attempts":1)"), std::string::npos);

  auto stop = orvane({"stop"});
  EXPECT_EQ(stop.out, fmt::format("orvane: stopped daemon on :{}\n", port));
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_NE(::access(sockPath().c_str(), F_OK), 0);
  // 0\r\n\r\n is the last chunk of chunked transfer encoding: the event stream was closed.
  EXPECT_TRUE(stream.waitFor("0\r\n\r\n"));  // streams end with the daemon
  EXPECT_EQ(orvane({"stop"}).out, "orvane: no daemon listening — nothing to stop\n");
}

TEST_F(DaemonProcess, KilledDaemonsLeaveAStaleSocketTheNextOneRecovers) {
  pid_t first = startDaemon();
  ASSERT_TRUE(eventually([&] { return listening(); }, 10s));
  pid_t second = startDaemon();
  // While the first daemon is alive, a second on the same port exits with status 1.
  EXPECT_EQ(WEXITSTATUS(waitExit(second)), 1);
  EXPECT_NE(logs.read("daemon.out")
                .find(fmt::format("daemon already running on :{}; run `orvane stop` first", port)),
            std::string::npos)
      << logs.read("daemon.out");

  // Guards kill against -1 or 0, which would signal many processes.
  ASSERT_GT(first, 1);
  ::kill(first, SIGKILL);
  waitExit(first);
  // SIGKILL gives the daemon no chance to remove its socket.
  EXPECT_EQ(::access(sockPath().c_str(), F_OK), 0);  // left behind
  pid_t third = startDaemon();
  ASSERT_TRUE(eventually([&] { return listening(); }, 10s)) << logs.read("daemon.out");
  ASSERT_GT(third, 1);
  ::kill(third, SIGTERM);
  // SIGTERM is handled: the daemon logs it, exits 0 and removes its socket.
  EXPECT_EQ(waitExit(third), 0);
  EXPECT_NE(logs.read("daemon.out").find("daemon: received terminated"), std::string::npos);
  EXPECT_NE(::access(sockPath().c_str(), F_OK), 0);
}

TEST_F(DaemonProcess, ATakenPortIsReported) {
  // Holds the daemon's port on loopback with a listening socket, so the daemon's own bind fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  pid_t pid = startDaemon();
  EXPECT_EQ(WEXITSTATUS(waitExit(pid)), 1);
  EXPECT_NE(logs.read("daemon.out")
                .find(fmt::format(
                    "bind 127.0.0.1:{}: listen tcp 127.0.0.1:{}: bind: address already in use",
                    port, port)),
            std::string::npos)
      << logs.read("daemon.out");
  EXPECT_NE(::access(sockPath().c_str(), F_OK), 0);  // the control socket is released
  ::close(fd);
  // With the control socket released, stop --all finds no daemon to stop.
  auto stopAll = orvane({"stop", "--all"});
  EXPECT_EQ(stopAll.out, "orvane: no control sockets — no daemons to stop\n");
}

}  // namespace
}  // namespace orvane::testing
