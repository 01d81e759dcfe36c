// The loop survives its parts failing: a killed daemon, a killed router,
// a closed chat. Nothing is lost from the backlog, and clicks are delivered
// again once something can take them.
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class Faults : public LoopProject {
 protected:
  void startLoop() {
    startChat("ORVANE_TEST_LEASE_MS=1000 ORVANE_TEST_REVIEW_ACK_MS=2000");
    typeInChat("/orvane-start");
    ASSERT_TRUE(eventually([&] {
      return chatScreen().find("orvane router: background pid") != std::string::npos;
    })) << chatScreen();
    // The router claims its pid file before it polls.
    ASSERT_TRUE(eventually([&] { return !routerPid().empty(); }));
  }
  std::string daemonPid() {
    auto log = home.read(".orvane/debug.log");
    auto at = log.rfind(fmt::format("action=start port={} pid=", port));
    if (at == std::string::npos) return "";
    return std::to_string(std::atoi(log.c_str() + log.find("pid=", at) + 4));
  }
  std::string routerLog() { return home.read(".orvane/router-shop.log"); }
};

TEST_F(Faults, KilledDaemonTheRouterResumesWithTheNextOne) {
  startLoop();
  const std::string router = routerPid();
  // Let the router poll once, so it knows the chat's pane.
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(daemonPid().empty()) << home.read(".orvane/debug.log");
  signalPid(daemonPid(), SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return routerLog().find("watch: fetch actions failed: ") != std::string::npos; }, 10s))
      << routerLog() << home.read(".orvane/debug.log");
  // A new daemon on the same port, started from the chat again: it
  // recovers the stale socket, and the running router resumes with it.
  auto restarted = orvane({"start", "--orchestrator", "tmux:chat:0.0"}, {"CLAUDECODE=1"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_NE(restarted.out.find(fmt::format("orvane daemon: http://127.0.0.1:{} (pid ", port)),
            std::string::npos);
  ASSERT_EQ(http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})").status, 202);
  ASSERT_TRUE(eventually([&] {
    return backlog().find("- [?] Add greeting file") != std::string::npos;
  })) << chatScreen();
  EXPECT_NE(routerPid(), router);  // start put in a fresh router
}

TEST_F(Faults, KilledRouterItsLeasedClickIsDeliveredAgain) {
  startLoop();
  signalPid(routerPid(), SIGKILL);
  // The click is leased by the dying router's held poll, or, when that was
  // gone first, by a last poll like the router's.
  ASSERT_EQ(http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})").status, 202);
  http("GET", api("actions"));
  typeInChat("/orvane-start");  // a new router for the project
  ASSERT_TRUE(eventually([&] {
    return backlog().find("- [?] Add greeting file") != std::string::npos;
  })) << chatScreen()
      << routerLog();
  EXPECT_EQ(chatScreen().find("/orvane-dispatch a1b2c3 fake"),
            chatScreen().rfind("/orvane-dispatch a1b2c3 fake"));
}

TEST_F(Faults, ClosedChatClicksFailAndComeBackNothingIsLost) {
  startLoop();
  const std::string before = backlog();
  tmux("kill-session -t chat");
  ASSERT_EQ(http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})").status, 202);
  ASSERT_TRUE(eventually(
      [&] {
        auto log = routerLog();
        auto first = log.find("watch: dispatch a1b2c3 failed: ");
        return first != std::string::npos &&
               log.find("watch: dispatch a1b2c3 failed: ", first + 1) != std::string::npos;
      },
      20s))
      << routerLog();
  EXPECT_NE(routerLog().find("(lease will expire and redeliver)"), std::string::npos);
  EXPECT_EQ(backlog(), before);
}

}  // namespace
}  // namespace orvane::testing
