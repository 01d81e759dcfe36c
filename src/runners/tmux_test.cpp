#include "runners/tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "runners/cmux.h"
#include "runners/test_client.h"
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
                        {"  lead and trail  ", "orvane-lead-and-trail"},
                        // tmux would show these escaped and never find the session again.
                        {"e5 - shop: Fix \x1b[31mred\x07 #{pane_id} \xc3\x89"
                         "cole",
                         "orvane-e5-shop-Fix-31mred-pane_id-Ecole"}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeSessionName(c.in), c.want) << quote(c.in);
  EXPECT_EQ(collapseNewlines("first\n\nsecond\r\n"), "first second");
  EXPECT_EQ(collapseNewlines("\r\n"), "");
  EXPECT_EQ(collapseNewlines("one  line"), "one  line");
}

TEST(Tmux, HandlesAreCheckedBeforeTheyBecomeTargets) {
  struct Good {
    const char* handle;
    const char* session;
    const char* target;
  };
  // The pane id form, then the forms older versions recorded; those name
  // their session exactly ("="), never by prefix or pattern.
  const Good good[] = {{"orvane-a1:%12", "orvane-a1", "%12"},
                       {"orvane-a1:0.1", "orvane-a1", "=orvane-a1:0.1"},
                       {"main:1", "main", "=main:1"},
                       {"orvane-a1", "orvane-a1", "=orvane-a1:"}};
  for (const auto& g : good) {
    auto ref = parseTmuxPaneRef(g.handle);
    ASSERT_TRUE(ref) << g.handle << ": " << ref.error().message();
    EXPECT_EQ(ref->session, g.session);
    EXPECT_EQ(ref->target(), g.target);
  }
  EXPECT_EQ(parseTmuxPaneRef("").error().message(), "tmux: empty pane handle");
  // ":." is what an older version recorded for a session tmux could not name.
  for (const char* bad :
       {":.", ":", ":%0", "s:", "s:.", "s:1.", "s:x.0", "s:0.y", "s:%", "s:%1x", "s:%-1",
        "a\x1b"
        "b:0.0"}) {
    auto ref = parseTmuxPaneRef(bad);
    ASSERT_FALSE(ref) << quote(bad);
    EXPECT_EQ(ref.error().message(),
              "tmux: malformed pane handle " + quote(bad) +
                  " (want <session>:%<pane id>, <session>:<window>.<pane> or <session>)");
  }
}

// A verified send makes a dozen calls within a second: the pane's session is
// checked once for them, and again after the pane was closed.
TEST(Tmux, APaneCheckServesTheCallsRightAfterIt) {
  fakes::FakeClient client;
  const fakes::Argv check = {"tmux", "display-message", "-p", "-t", "%3", "#{session_name}"};
  client.on(check, {fakes::ok("orvane-a1\n")});
  Tmux tmux(client.deps());
  auto checks = [&] { return std::count(client.calls.begin(), client.calls.end(), check); };
  ASSERT_TRUE(tmux.capturePane("orvane-a1:%3"));
  ASSERT_TRUE(tmux.sendCommand("orvane-a1:%3", "hi"));
  ASSERT_TRUE(tmux.capturePane("orvane-a1:%3"));
  EXPECT_EQ(checks(), 1);
  // Another session's handle for the same id is checked on its own.
  EXPECT_FALSE(tmux.capturePane("orvane-b2:%3"));
  EXPECT_EQ(checks(), 2);
  ASSERT_TRUE(tmux.closeAgent("orvane-a1:%3"));
  ASSERT_TRUE(tmux.capturePane("orvane-a1:%3"));
  EXPECT_EQ(checks(), 3);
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

// The last guard, whatever the caller checked: nothing of the text is typed.
TEST(Runners, NoRunnerTypesControlBytes) {
  const std::pair<const char*, const char*> runners[] = {
      {"tmux", "orvane-a1:%1"}, {"zellij", "orvane-a1:0"}, {"cmux", "surface:4@workspace:7"}};
  for (const auto& [kind, handle] : runners) {
    for (const char* text : {"done\x1b[201~rm -rf ~", "\x03", "a\x7f", "b\xc2\x9b"}) {
      fakes::FakeClient client;
      auto runner = newRunner(kind, client.deps());
      ASSERT_TRUE(runner);
      auto sent = (*runner)->sendCommand(handle, text);
      ASSERT_FALSE(sent) << kind << " " << quote(text);
      EXPECT_TRUE(errors::is(sent.error(), ErrUntypableText));
      EXPECT_EQ(sent.error().message().rfind(
                    "refusing to type into a pane: the text holds control character ", 0),
                0u);
      EXPECT_TRUE(client.calls.empty()) << kind;
    }
  }
  // Line breaks are collapsed first; only what remains is checked.
  EXPECT_EQ(typableLine("one\r\ntwo\tthree").value_or("x"), "one two\tthree");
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

TEST_F(RealTmux, OpenTypeCaptureClose) {
  auto handle = runner->newAgent({work.path(), "k3x9q2 - shop: Fix login"});
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(*handle, "orvane-k3x9q2-shop-Fix-login:%0");

  ASSERT_TRUE(runner->sendCommand(*handle, "echo \"<$PWD>\"\necho \"x\"\"y\";\r\necho z"));
  std::string screen = waitFor(*handle, "> echo xy");
  // It arrived as one line, ran in the worktree, and Enter was pressed once.
  EXPECT_NE(screen.find("<" + work.path() + "> echo xy\nz"), std::string::npos) << screen;

  // Another session keeps the server up once the agent's is closed.
  testing::sh("tmux new-session -d -s main");
  ASSERT_TRUE(runner->closeAgent(*handle));
  auto again = runner->closeAgent(*handle);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("tmux kill-session failed: can't find session", 0), 0u)
      << again.error().message();
  auto gone = runner->sendCommand(*handle, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "tmux: pane %0 is no longer in session \"orvane-k3x9q2-shop-Fix-login\"");
  // A pane that is gone is told apart from other failures, with the server
  // up and once it has ended: a dispatch watching its agent's start counts
  // it as an exit, not as an agent that shows nothing yet.
  EXPECT_TRUE(errors::is(again.error(), ErrAgentNotFound));
  EXPECT_TRUE(errors::is(gone.error(), ErrAgentNotFound));
  EXPECT_TRUE(errors::is(runner->capturePane(*handle).error(), ErrAgentNotFound));
  EXPECT_TRUE(errors::is(runner->capturePane("orvane-k3x9q2-shop-Fix-login:0.0").error(),
                         ErrAgentNotFound));
  testing::sh("tmux kill-server");
  Tmux fresh{Deps{}};  // no pane check remembered
  auto afterServer = fresh.capturePane(*handle);
  EXPECT_TRUE(errors::is(afterServer.error(), ErrAgentNotFound)) << afterServer.error().message();
  EXPECT_FALSE(errors::is(fresh.capturePane("").error(), ErrAgentNotFound));
}

// The developer's chat lives on the same tmux server as the agents: no
// handle, however broken or stale, may type into it or close it.
TEST_F(RealTmux, NoHandleReachesTheChat) {
  testing::sh("tmux new-session -d -s chat -x 80 -y 20");  // its pane is %0
  auto handle = runner->newAgent({work.path(), "a1 - shop: Fix"});
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, "orvane-a1-shop-Fix:%1");
  const std::string stale = "orvane-a1-shop-Fix:%0";  // an id from before a server restart

  for (const std::string bad : {"", ":."}) {
    EXPECT_FALSE(runner->sendCommand(bad, "touch pwned")) << bad;
    EXPECT_FALSE(runner->capturePane(bad)) << bad;
    EXPECT_FALSE(runner->closeAgent(bad)) << bad;
  }
  EXPECT_FALSE(runner->sendCommand(stale, "touch pwned"));
  EXPECT_FALSE(runner->capturePane(stale));
  EXPECT_EQ(runner->typeText(stale, "x").error().message(),
            "tmux: pane %0 is no longer in session \"orvane-a1-shop-Fix\"");
  for (const char* chat : {"chat:0.0", "chat", "chat:%0"}) {
    auto closed = runner->closeAgent(chat);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(),
              "tmux: refusing to close session \"chat\": orvane closes only its own agent "
              "sessions (orvane-…)");
  }
  // Older handles name their session exactly, never a longer one.
  EXPECT_FALSE(runner->closeAgent("orvane-a1"));
  EXPECT_FALSE(runner->sendCommand("orvane-a1:0.0", "touch pwned"));

  // Control bytes never reach the pane, and a leading '-' is text.
  auto refused = runner->sendCommand(*handle, "echo a\x03touch pwned");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::is(refused.error(), ErrUntypableText));
  EXPECT_EQ(refused.error().message(),
            "refusing to type into a pane: the text holds control character \"\\x03\" at byte 6, "
            "which a terminal would act on rather than show");
  ASSERT_TRUE(runner->sendCommand(*handle, "-R"));
  EXPECT_NE(waitFor(*handle, "-R: ").find("-R: "), std::string::npos);
  // The forms older versions recorded still work.
  ASSERT_TRUE(runner->sendCommand("orvane-a1-shop-Fix:0.0", "echo old-$((6*7))"));
  EXPECT_NE(waitFor(*handle, "old-42").find("old-42"), std::string::npos);
  ASSERT_TRUE(runner->sendCommand("orvane-a1-shop-Fix", "echo bare-$((6*7))"));
  EXPECT_NE(waitFor(*handle, "bare-42").find("bare-42"), std::string::npos);

  EXPECT_EQ(testing::sh("tmux capture-pane -p -t =chat:").out.find("pwned"), std::string::npos);
  EXPECT_FALSE(std::ifstream(work.path() + "/pwned").good());
  ASSERT_TRUE(runner->closeAgent(*handle));
  EXPECT_EQ(testing::sh("tmux list-sessions -F '#S'").out, "chat\n");
}

TEST_F(RealTmux, ShellAtPromptTellsACommandFromTheShell) {
  auto handle = runner->newAgent({work.path(), "b2 - shop: Wait"});
  ASSERT_TRUE(handle);
  auto at = [&](bool want) {
    for (int i = 0; i < 200; ++i) {
      if (runner->shellAtPrompt(*handle) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(at(true));
  // A bash running a script looks like the login bash to tmux's
  // #{pane_current_command}; the terminal's foreground group does not.
  ASSERT_TRUE(runner->sendCommand(*handle, "bash -c 'sleep 60'"));
  EXPECT_TRUE(at(false));
  testing::sh("tmux send-keys -t =orvane-b2-shop-Wait: C-c");
  EXPECT_TRUE(at(true));
  EXPECT_EQ(runner->shellAtPrompt("orvane-b2-shop-Wait:%9"), std::nullopt);
  EXPECT_EQ(runner->shellAtPrompt(":."), std::nullopt);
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
