// The board model against the real board server on 127.0.0.1: the wire
// format, the event-stream framing and the action answers as the daemon
// really sends them.
#include <gtest/gtest.h>

#include "server/test_board_server.h"
#include "tui/model.h"
#include "tui/text.h"
#include "tui/view.h"

namespace orvane::tui {
namespace {

using namespace std::chrono_literals;
using server::testing::LiveServer;
using server::testing::ProjectFixture;

// Runs the model's command and feeds its message back, as the loop does.
Cmd step(Model& m, const Cmd& cmd) {
  auto msg = cmd.fn(std::stop_token{});
  EXPECT_TRUE(msg);
  return msg ? m.update(*msg) : Cmd{};
}

TEST(BoardAgainstServer, LiveSnapshotsAndRefusedActions) {
  ProjectFixture fx;
  LiveServer live;
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  auto client = std::make_shared<const Client>(live.url("/api/p"));
  Model m = Model::forClient(client, Painter());
  m.update(WindowSizeMsg{60, 14});

  Cmd wait = step(m, m.init());
  ASSERT_TRUE(m.connected);
  EXPECT_EQ(m.view(), std::string("  orvane (0/2)  ·  branch: main  ·  runner: tmux\n") +
                          std::string(repeat("─", 60)) +
                          "\n"
                          "\n"
                          "  Backend\n"
                          "❯ ●  [ ]  Fix login                                   aa1111\n"
                          "  ●  [?]  Add greeting\n"
                          "\n"
                          "  Empty\n"
                          "\n" +
                          repeat("─", 60) +
                          "\n"
                          "  ↑↓:nav  enter:detail  q:quit                              ");

  // An edit of the backlog arrives as the next snapshot.
  fx.writeBacklog(std::string(server::testing::kBacklog) + "- [ ] Brand new <!-- id:dd4444 -->\n");
  wait = step(m, wait);
  EXPECT_EQ(m.state->totalCount, 3);
  EXPECT_EQ(m.flat.back().task->title, "Brand new");

  // Without a chat the board refuses actions itself, and so does the daemon.
  for (const char* k : {"enter", "enter"}) m.update(KeyMsg{Key{k}});
  EXPECT_EQ(m.statusMsg, kActionsDisabled);
  auto refused = client->dispatch(std::stop_token{}, "aa1111", "fake");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "no orchestrator registered for project — run /orvane-start in a chat session");

  // Unregistering ends the stream: the board shows it is disconnected.
  live.board->unregisterProject("p");
  Cmd reconnect = step(m, wait);
  EXPECT_FALSE(m.connected);
  EXPECT_EQ(reconnect.name, "reconnect");
  EXPECT_EQ(m.statusMsg, kDisconnected);
  m.conn->stop();
}

}  // namespace
}  // namespace orvane::tui
