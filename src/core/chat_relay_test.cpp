// The chat relay over a fake pane: what reaches the chat, what is refused
// before anything is typed, and what the pane check answers for each way a
// runner can fail to look.
#include "core/chat_relay.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/test_doubles.h"
#include "core/test_project.h"

namespace orvane::core {
namespace {

const OrchestratorHost kChat{.kind = "tmux", .handle = "chat:%0"};

// What the runner factory hands the relay: a view of the fixture's pane,
// which outlives the relay's calls and so can be read after them.
class PaneView final : public fakes::NullRunner {
 public:
  explicit PaneView(fakes::FakePane& pane) : pane_(pane) {}
  Result<std::string> capturePane(const std::string& h) override { return pane_.capturePane(h); }
  Result<> sendCommand(const std::string& h, const std::string& t) override {
    return pane_.sendCommand(h, t);
  }

 private:
  fakes::FakePane& pane_;
};

class Relay : public TestProject {
 protected:
  // A project whose orchestrator runner, for tmux, is `pane`.
  void SetUp() override {
    TestProject::SetUp();
    pane.echo = true;
    pane.last = std::string("> ");
    Deps d = deps();
    d.runnerFactory = [this](const std::string& kind) -> Result<std::unique_ptr<runners::Runner>> {
      if (kind != "tmux") return fail("no runner " + kind);
      return std::unique_ptr<runners::Runner>(std::make_unique<PaneView>(pane));
    };
    project = std::make_unique<Project>(std::move(d));
  }

  fakes::FakePane pane;
  std::unique_ptr<Project> project;
};

// The router builds a command once, in the chat's own form, for the pane and
// its log: the relay types it as it is, a board click and a notice alike.
TEST_F(Relay, TypesTheCommandAsItIsGiven) {
  for (const std::string command : {"/orvane-review a1b2c3", "$orvane-review a1b2c3"}) {
    SCOPED_TRACE(command);
    pane.typed.clear();
    auto notice = ChatRelay(*project).routeNotify(kChat, "a1b2c3", command);
    ASSERT_TRUE(notice) << notice.error().message();
    auto click = ChatRelay(*project).routeBoardAction(kChat, "a1b2c3", command);
    ASSERT_TRUE(click) << click.error().message();
    EXPECT_EQ(pane.typed, (std::vector<std::string>{command, command}));
  }
}

TEST_F(Relay, RefusedBeforeAnythingIsTyped) {
  ChatRelay relay(*project);
  struct Case {
    std::string name;
    Result<> got;
    const Error* identity;
    std::string text;
  };
  const Case cases[] = {
      {"board action without a chat",
       relay.routeBoardAction({}, "a1b2c3", "/orvane-approve a1b2c3"), &ErrNoOrchestrator,
       "no orchestrator registered for project — run /orvane-start in a chat session"},
      {"notice without a chat", relay.routeNotify({}, "a1b2c3", "/orvane-review a1b2c3"),
       &ErrNoOrchestrator,
       "no orchestrator registered for project — run /orvane-start in a chat session"},
      {"empty notice", relay.routeNotify(kChat, "a1b2c3", ""), nullptr, "notify: message required"},
      {"no runner for the chat's kind",
       relay.routeNotify({.kind = "zellij", .handle = "s:1"}, "a1b2c3", "/orvane-review a1b2c3"),
       nullptr, "orchestrator runner \"zellij\" unavailable: no runner zellij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.text);
    if (c.identity != nullptr) {
      EXPECT_TRUE(errors::is(c.got.error(), *c.identity));
    }
  }
  EXPECT_TRUE(pane.typed.empty());
}

TEST_F(Relay, StoppedRelayTypesNothing) {
  ChatRelay relay(*project);
  relay.setTypingStop([] { return true; });
  auto r = relay.routeNotify(kChat, "a1b2c3", "/orvane-review a1b2c3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrTypingStopped)) << r.error().message();
  EXPECT_TRUE(pane.typed.empty());
}

TEST_F(Relay, PaneCheckAnswersOnlyWhatTheRunnerCanTell) {
  struct Case {
    std::string name;
    OrchestratorHost host;
    Result<std::string> capture;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"pane there", kChat, std::string("> "), true},
      {"pane gone", kChat, fail("can't find pane: %0"), false},
      {"runner cannot look", kChat, fail(ErrPaneCaptureUnsupported), std::nullopt},
      {"no chat", {}, std::string("> "), std::nullopt},
      {"no runner", {.kind = "zellij", .handle = "s:1"}, std::string("> "), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pane.last = c.capture;
    EXPECT_EQ(ChatRelay(*project).paneExists(c.host), c.want);
  }
}

}  // namespace
}  // namespace orvane::core
