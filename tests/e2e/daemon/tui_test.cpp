// `orvane open tui` end to end: the fake chat starts orvane (daemon and
// router), the board runs in a pane of the same private tmux server and is
// read back with capture-pane; a dispatch picked on the board goes through
// the queue and the chat to the agent.
#include "base/strings.h"
#include "test_loop.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Wide enough for the queued notice beside the detail help.
constexpr int kWidth = 140;

class TerminalBoard : public LoopProject {
 protected:
  // /orvane-start typed in the chat, until it has started a router.
  void startOrvane() {
    const size_t started = count(chatScreen(), "orvane router: background pid");
    typeInChat("/orvane-start");
    ASSERT_TRUE(eventually([&] {
      return count(chatScreen(), "orvane router: background pid") > started;
    })) << chatScreen();
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  static std::string repeatRule() {
    std::string rule;
    for (int i = 0; i < kWidth; ++i) rule += "─";
    return rule;
  }

  // The board in its own session; the pane stays after the board exits.
  void openBoard() {
    tmux(
        fmt::format("new-session -d -s board -x {} -y 30 -c '{}' \"{}TERM=xterm-256color '{}' "
                    "open tui; echo EXITED \\$?; sleep 60\"",
                    kWidth, repo, tmuxEnv(), ORVANE_BIN));
  }

  std::string screen() { return tmux("capture-pane -p -t board", false).out; }
  std::vector<std::string> rows() { return split(screen(), '\n'); }

  bool shows(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  bool gone(const std::string& text) {
    return eventually([&] { return screen().find(text) == std::string::npos; }, 10s);
  }
  void keys(const std::string& names) { tmux("send-keys -t board " + names); }
};

TEST_F(TerminalBoard, ConnectsFollowsEditsQueuesADispatchAndReconnects) {
  // A task in review with its branch: its notification, typed into the chat,
  // shows that the router has read the backlog and polls.
  sh("printf -- '- [?] Check copy <!-- id:c3d4e5 -->\\n' >> TODO.md && git commit -qam review && "
     "git branch task/c3d4e5-check-copy",
     repo);
  startChat();
  startOrvane();
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("/orvane-review c3d4e5") != std::string::npos;
  })) << chatScreen();

  // Without a readable backlog the stream has no first snapshot yet.
  sh("mv TODO.md TODO.md.off", repo);
  openBoard();
  ASSERT_TRUE(shows("  connecting to orvane daemon…")) << screen();

  // Back with a new time, so the watcher sees a change even when the two
  // moves fall into one debounce window.
  sh("mv TODO.md.off TODO.md && touch TODO.md", repo);
  ASSERT_TRUE(shows("Second task")) << screen();
  auto r = rows();
  ASSERT_GE(r.size(), 7u);
  EXPECT_EQ(r[0], "  orvane (0/3)  ·  branch: main  ·  runner: tmux");
  EXPECT_EQ(r[1], repeatRule());
  EXPECT_EQ(r[3], "  Backend");
  EXPECT_EQ(r[4], "❯ ●  [ ]  Add greeting file" + std::string(kWidth - 27 - 6, ' ') + "a1b2c3");
  EXPECT_EQ(r[5], "  ●  [ ]  Second task");
  EXPECT_EQ(r[6], "  ●  [?]  Check copy");
  EXPECT_NE(screen().find("\n  ↑↓:nav  enter:detail  q:quit"), std::string::npos);

  keys("Enter");
  ASSERT_TRUE(shows("a1b2c3  Add greeting file")) << screen();
  r = rows();
  EXPECT_EQ(r[1], "  [ ] todo  ·  ● low  ·  list: Backend");
  EXPECT_EQ(r[2], "  branch: —  ·  tags: —");
  EXPECT_EQ(r[4], "  Write a greeting.");
  EXPECT_NE(screen().find("enter:dispatch  ·  esc:close"), std::string::npos);

  // An edit of the backlog shows up live.
  sh("sed -i 's/Add greeting file/Add a greeting file/' TODO.md", repo);
  ASSERT_TRUE(shows("a1b2c3  Add a greeting file")) << screen();

  // Dispatch through the picker: queued, typed into the chat, run there.
  keys("Enter");
  ASSERT_TRUE(shows("Pick an agent:")) << screen();
  EXPECT_NE(screen().find("❯ Fake Agent  fake"), std::string::npos) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("dispatch queued for a1b2c3 — runs in your chat, not here", 5s)) << screen();
  ASSERT_TRUE(eventually([&] {
    return chatScreen().find("/orvane-dispatch a1b2c3 fake") != std::string::npos;
  })) << chatScreen()
      << home.read(".orvane/router-shop.log");
  // The agent's progress reaches the board (it works, then asks for review).
  ASSERT_TRUE(eventually([&] {
    auto s = screen();
    return s.find("[~] doing") != std::string::npos || s.find("[?] review") != std::string::npos;
  })) << screen();

  // The daemon goes away: the board keeps its last snapshot, says it is
  // disconnected, and comes back by itself once a daemon serves again.
  ASSERT_EQ(orvane({"stop"}).status, 0);
  ASSERT_TRUE(shows("disconnected — run /orvane-start in your chat to reconnect")) << screen();
  keys("Escape");
  ASSERT_TRUE(shows("runner: tmux  ·  ○ disconnected")) << screen();
  EXPECT_NE(screen().find("Add a greeting file"), std::string::npos);
  startOrvane();
  EXPECT_TRUE(gone("disconnected")) << screen();  // retried every 2 s
  EXPECT_NE(screen().find("Add a greeting file"), std::string::npos);

  keys("q");
  ASSERT_TRUE(shows("EXITED 0")) << screen();
}

}  // namespace
}  // namespace orvane::testing
