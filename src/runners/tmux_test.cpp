#include "runners/tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "runners/cmux.h"
#include "runners/zellij.h"
#include "support/test_support.h"

namespace orvane::runners {
namespace {

using namespace std::chrono_literals;

TEST(Tmux, Names) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"k3x9q2 - shop: Fix login", "orvane-k3x9q2-shop-Fix-login"},
                        {".::..", "orvane-"},
                        {"a.b:c\td--e", "orvane-a-b-c-d-e"},
                        {"  lead and trail  ", "orvane-lead-and-trail"}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeSessionName(c.in), c.want) << c.in;

  EXPECT_EQ(parseTmuxPaneRef("s:1.2").target(), "s:1.2");
  EXPECT_EQ(parseTmuxPaneRef("s:1").target(), "s:1");
  EXPECT_EQ(parseTmuxPaneRef("s").target(), "s");
  EXPECT_EQ(parseTmuxPaneRef("s:1.2").session, "s");
  EXPECT_EQ(collapseNewlines("first\n\nsecond\r\n"), "first second");
  EXPECT_EQ(collapseNewlines("\r\n"), "");
  EXPECT_EQ(collapseNewlines("one  line"), "one  line");
}

TEST(Tmux, FactoryKinds) {
  EXPECT_TRUE(dynamic_cast<Cmux*>(newRunner("cmux")->get()));
  EXPECT_TRUE(dynamic_cast<Tmux*>(newRunner("tmux")->get()));
  EXPECT_TRUE(dynamic_cast<Zellij*>(newRunner("zellij")->get()));
  auto empty = newRunner("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "unknown runner kind: \"\"");
  EXPECT_EQ(newRunner("screen").error().message(), "unknown runner kind: \"screen\"");
}

// A tmux server private to the test: its own socket directory, and no TMUX
// variable that would point the client at the developer's server.
class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMUX_TMPDIR", sockets.path().c_str(), 1);
    unsetenv("TMUX");
    runner = std::make_unique<Tmux>(Deps{});
  }
  void TearDown() override {
    testing::sh("tmux kill-server 2>/dev/null || true");
    unsetenv("TMUX_TMPDIR");
  }
  // Polls the pane until `needle` shows up.
  std::string waitFor(const std::string& handle, const std::string& needle) {
    std::string screen;
    for (int i = 0; i < 100; ++i) {
      screen = runner->capturePane(handle).value_or("");
      if (screen.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return screen;
  }
  testing::TempDir sockets;
  testing::TempDir work;
  std::unique_ptr<Tmux> runner;
};

TEST_F(RealTmux, OpenTypeCaptureListClose) {
  ASSERT_TRUE(runner->ping());
  auto handle = runner->newAgent({work.path(), "k3x9q2 - shop: Fix login"});
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(*handle, "orvane-k3x9q2-shop-Fix-login:0.0");

  ASSERT_TRUE(runner->sendCommand(*handle, "echo \"<$PWD>\"\necho \"x\"\"y\";\r\necho z"));
  std::string screen = waitFor(*handle, "> echo xy");
  // It arrived as one line, ran in the worktree, and Enter was pressed once.
  EXPECT_NE(screen.find("<" + work.path() + "> echo xy\nz"), std::string::npos) << screen;

  testing::sh("tmux new-session -d -s main");
  auto agents = runner->listAgents();
  ASSERT_TRUE(agents);
  EXPECT_EQ(*agents, std::vector<std::string>{"orvane-k3x9q2-shop-Fix-login " + work.path()});
  EXPECT_EQ(runner->currentAgent().value_or("x"), "");

  ASSERT_TRUE(runner->closeAgent(*handle));
  auto again = runner->closeAgent(*handle);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("tmux kill-session failed: can't find session", 0), 0u)
      << again.error().message();
  auto gone = runner->sendCommand(*handle, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("tmux send-keys failed: ", 0), 0u);
}

TEST_F(RealTmux, PaneQueryFailureFallsBackToTheSession) {
  std::vector<std::string> logged;
  Deps deps;
  deps.logger = [&](std::string_view line) { logged.emplace_back(line); };
  deps.exec = [](const std::string& name, const std::vector<std::string>& args) {
    if (args.front() == "display-message") return ExecResult{.err = "no server\n", .exitCode = 1};
    return defaultExec(name, args);
  };
  Tmux tmux(deps);
  auto handle = tmux.newAgent({work.path(), "fallback"});
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, "orvane-fallback");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "level=warn component=runner event=pane_target_fallback runner=tmux "
            "session=orvane-fallback handle=orvane-fallback exit_code=1 error=\"no server\"");
  EXPECT_TRUE(tmux.closeAgent(*handle));
}

TEST(Tmux, MissingTmux) {
  testing::TempDir empty;
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  Tmux tmux(Deps{});
  auto ping = tmux.ping();
  auto list = tmux.listAgents();
  auto current = tmux.currentAgent();
  auto opened = tmux.openBoard("http://localhost:1/x/");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), "tmux -V: exec: \"tmux\": executable file not found in $PATH");
  EXPECT_TRUE(list && list->empty());
  EXPECT_EQ(current.value_or("x"), "");
  EXPECT_TRUE(opened);
}

TEST(Tmux, RunCmdWording) {
  ExecFunc exec = [](const std::string&, const std::vector<std::string>& args) {
    if (args[0] == "out") return ExecResult{.out = " only stdout \n", .exitCode = 2};
    return ExecResult{.out = "x", .err = " complaint \n", .exitCode = 1};
  };
  std::string log;
  Logger logger = [&](std::string_view line) { log = line; };
  EXPECT_EQ(runCmd(exec, logger, "tmux", {"kill-session", "-t", "s"}).error().message(),
            "tmux kill-session failed: complaint");
  EXPECT_EQ(log, "tmux kill-session -t s failed: code=1 stdout=x stderr= complaint \n");
  EXPECT_EQ(runCmd(exec, logger, "tmux", {"out"}).error().message(),
            "tmux out failed: only stdout");
}

}  // namespace
}  // namespace orvane::runners
