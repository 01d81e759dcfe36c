// `orvane open tui` end to end: a real daemon and router started by
// `orvane start` from a "chat" pane of a tmux server private to the test, the
// board running in another pane, read back with capture-pane.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"
#include "e2e.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 140;

bool listening(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class TerminalBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = root.path() + "/shop";
    sh("mkdir -p " + repo);
    initRepo(repo);
    root.write("shop/TODO.md",
               "---\nrunner: tmux\nagents:\n  - id: fake\n    label: Fake Agent\n"
               "    command: fake-agent {promptFile}\n---\n"
               "### Backend <!-- id:l1st01 -->\n"
               "- [ ] !! Add greeting file <!-- id:a1b2c3 -->\n"
               "  > Write `hello.txt` with a **greeting**.\n"
               "- [~] Fix login <!-- id:b2c3d4 -->\n");
    sh("git add TODO.md && git commit -qm backlog", repo);
    home.write(".orvane/config.yaml", "version: 0.9.12\nrunner: tmux\n");
    sh("chmod 700 " + home.file(".orvane"));

    // A salt whose derived port is free, so this test's daemon is its own.
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 20; ++i) {
      salt = std::to_string(rng());
      auto r = orvane({"path", "port"});
      port = std::stoi(r.out);
      if (!listening(port)) break;
    }

    tmux("new-session -d -s chat -x 100 -y 30 -c " + repo + " sh");
    startChat();
  }

  // What /orvane-start does in the chat: the daemon, this project, the router.
  void startChat() {
    auto started = orvane({"start", "--orchestrator", "tmux:chat"}, {"CLAUDECODE=1"});
    ASSERT_EQ(started.status, 0) << started.err << started.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(started.out, m, std::regex("background pid ([0-9]+)")))
        << started.out;
    routerPid = std::stoi(m[1]);
  }

  void TearDown() override {
    tmux("kill-session -t board 2>/dev/null || true");
    orvane({"stop"});
    if (routerPid > 0) ::kill(routerPid, SIGTERM);
    tmux("kill-server 2>/dev/null || true");
  }

  CliRun orvane(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("TMUX_TMPDIR=" + sockets.path());
    env.push_back("ORVANE_STAMP_SALT=" + salt);
    return runOrvane(args, repo, home.path(), env);
  }

  orvane::testing::Run tmux(const std::string& args) {
    return sh("TMUX_TMPDIR=" + sockets.path() + " tmux " + args, "", false);
  }

  // The board in a wide pane (the queued notice is long); the pane stays
  // after the board exits.
  void openBoard() {
    const std::string cmd = "env HOME=" + home.path() + " ORVANE_HOME=" + home.path() +
                            " ORVANE_STAMP_SALT=" + salt + " TMUX_TMPDIR=" + sockets.path() +
                            " TERM=xterm-256color " + ORVANE_BIN +
                            " open tui; echo EXITED $?; sleep 60";
    tmux(fmt::format("new-session -d -s board -x {} -y 30 -c {} '{}'", kWidth, repo, cmd));
  }

  std::string screen() { return tmux("capture-pane -p -t board").out; }

  // Waits until the board's screen shows `text`.
  bool shows(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the board's screen no longer shows `text`.
  bool gone(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void keys(const std::string& names) { tmux("send-keys -t board " + names); }

  TempDir root, home, sockets;
  std::string repo, salt;
  int port = 0;
  int routerPid = 0;
};

TEST_F(TerminalBoard, ConnectsFollowsEditsQueuesADispatchAndReconnects) {
  // Without a readable backlog the stream has no first snapshot yet.
  sh("mv TODO.md TODO.md.off", repo);
  openBoard();
  ASSERT_TRUE(shows("  connecting to orvane daemon…")) << screen();

  sh("mv TODO.md.off TODO.md", repo);
  ASSERT_TRUE(shows("Fix login")) << screen();
  auto rows = split(screen(), '\n');
  EXPECT_EQ(rows[0], "  orvane (0/2)  ·  branch: main  ·  runner: tmux");
  std::string rule;
  for (int i = 0; i < kWidth; ++i) rule += "─";
  EXPECT_EQ(rows[1], rule);
  EXPECT_EQ(rows[3], "  Backend");
  EXPECT_EQ(rows[4], "❯ ●  [ ]  Add greeting file" + std::string(kWidth - 27 - 6, ' ') + "a1b2c3");
  EXPECT_EQ(rows[5], "  ●  [~]  Fix login");

  keys("Enter");
  ASSERT_TRUE(shows("a1b2c3  Add greeting file")) << screen();
  rows = split(screen(), '\n');
  EXPECT_EQ(rows[1], "  [ ] todo  ·  ● medium  ·  list: Backend");
  EXPECT_EQ(rows[2], "  branch: —  ·  tags: —");
  EXPECT_EQ(rows[4], "  Write  hello.txt  with a greeting.");
  EXPECT_NE(screen().find("enter:dispatch  ·  esc:close"), std::string::npos);

  // An edit of the backlog shows up live.
  sh("sed -i 's/Add greeting file/Add a greeting file/' TODO.md", repo);
  ASSERT_TRUE(shows("a1b2c3  Add a greeting file")) << screen();

  // Dispatch through the picker: the daemon queues it for the chat.
  keys("Enter");
  ASSERT_TRUE(shows("Pick an agent:")) << screen();
  EXPECT_NE(screen().find("❯ Fake Agent  fake"), std::string::npos) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("dispatch queued for a1b2c3 — runs in your chat, not here")) << screen();

  // The daemon goes away: the board keeps its last snapshot, says it is
  // disconnected, and comes back by itself once a daemon serves again.
  ASSERT_EQ(orvane({"stop"}).status, 0);
  ASSERT_TRUE(shows("disconnected — run /orvane-start in your chat to reconnect")) << screen();
  keys("Escape");
  ASSERT_TRUE(shows("runner: tmux  ·  ○ disconnected")) << screen();
  EXPECT_NE(screen().find("Add a greeting file"), std::string::npos);
  startChat();
  EXPECT_TRUE(gone("disconnected")) << screen();  // retried every 2 s
  EXPECT_NE(screen().find("Add a greeting file"), std::string::npos);

  keys("q");
  ASSERT_TRUE(shows("EXITED 0")) << screen();
}

}  // namespace
}  // namespace orvane::testing
