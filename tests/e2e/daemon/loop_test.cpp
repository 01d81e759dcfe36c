// The whole loop, as a developer lives it: a chat pane starts orvane, board
// clicks (plain HTTP calls, as a board makes them) are typed into the chat
// by the router, the agent works in its own pane, and the task goes from
// todo to an approved commit.
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(LoopProject, BoardClickToApprovedCommit) {
  startChat();
  typeInChat("/orvane-start");
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("orvane router: background pid") != std::string::npos;
  })) << chatScreen();
  EXPECT_NE(chatScreen().find(fmt::format("orvane daemon: http://127.0.0.1:{} (pid ", port)),
            std::string::npos);
  auto orch = http("GET", api("orchestrator"));
  EXPECT_EQ(orch.status, 200);
  EXPECT_NE(
      orch.body.find(
          R"("alive":true,"canDispatch":true,"chatEnv":"claude-code","handle":"chat:%0","kind":"tmux")"),
      std::string::npos)
      << orch.body;

  // Dispatch click: typed into the chat, the agent runs and asks for review.
  auto click = http("POST", api("dispatch"), R"({"taskId":"a1b2c3","agentId":"fake"})");
  ASSERT_EQ(click.status, 202) << click.body;
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("/orvane-dispatch a1b2c3 fake") != std::string::npos;
  })) << chatScreen();
  ASSERT_TRUE(eventually([&] {
    return backlog().find("- [?] Add greeting file") != std::string::npos;
  })) << backlog()
      << chatScreen();
  EXPECT_NE(git("log --oneline task/a1b2c3-add-greeting-file").find("Add notes for task a1b2c3"),
            std::string::npos);

  // The daemon announces the review; the chat runs it and confirms.
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("/orvane-review a1b2c3") != std::string::npos;
  })) << chatScreen();
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("fake chat: done: /orvane-review a1b2c3") != std::string::npos;
  })) << chatScreen();

  // Approve click: one new commit on main, the task done.
  const std::string before = git("rev-parse HEAD");
  ASSERT_EQ(http("POST", api("approve"), R"({"taskId":"a1b2c3"})").status, 202);
  ASSERT_TRUE(eventually([&] {
    return backlog().find("- [x] Add greeting file") != std::string::npos;
  })) << backlog()
      << chatScreen();
  ASSERT_TRUE(eventually([&] { return git("rev-parse HEAD^") == before; })) << git("log --oneline");
  EXPECT_NE(git("log -1 --format=%s").find("[a1b2c3] feat: Add greeting file"), std::string::npos);
  EXPECT_EQ(git("show --stat --format= HEAD").find("notes/a1b2c3.md") != std::string::npos, true);
  auto tasks = http("GET", api("tasks"));
  EXPECT_NE(tasks.body.find(R"("completedCount":1)"), std::string::npos) << tasks.body;

  // Nothing is left in the queue once every command confirmed.
  ASSERT_TRUE(eventually([&] { return http("GET", api("actions")).body == "[]"; }, 10s));

  // A second start replaces the router; stop ends the daemon and, with it,
  // the router (it would only poll a port that anyone may take next).
  const std::string firstRouter = routerPid();
  typeInChat("/orvane-start");
  ASSERT_TRUE(eventually([&] { return routerPid() != firstRouter && !routerPid().empty(); }));
  ASSERT_GT(std::atoi(firstRouter.c_str()), 1);
  EXPECT_TRUE(eventually([&] { return ::kill(std::atoi(firstRouter.c_str()), 0) != 0; }, 5s));
  EXPECT_NE(chatScreen().find("(already running)"), std::string::npos);
  const std::string router = routerPid();
  ASSERT_GT(std::atoi(router.c_str()), 1);
  auto stopped = orvane({"stop"});
  EXPECT_EQ(stopped.out, fmt::format("orvane: stopped daemon on :{}\n", port));
  EXPECT_TRUE(eventually([&] { return ::access(sockPath().c_str(), F_OK) != 0; }, 5s));
  // Its pid file goes with it.
  EXPECT_TRUE(eventually([&] { return routerPid().empty(); }, 10s)) << routerPid();
}

}  // namespace
}  // namespace orvane::testing
