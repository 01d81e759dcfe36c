/*
 * Tests the hub on its own, then the project event stream over a real loopback connection read as
 * raw bytes. The stream tests check the response headers and that the snapshot comes before any
 * heartbeat. They also check change and named frames, the chunked terminator on unregistering, and
 * that a reader that stops reading is cut off alone.
 */
#include "server/sse.h"

#include <gtest/gtest.h>

#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LiveServer;
using testing::ProjectFixture;
using testing::RawClient;

TEST(SseHubTest, SlowSubscribersAreDroppedAndAClosedHubTakesNoOne) {
  SseHub hub;
  auto fast = hub.subscribe();
  auto slow = hub.subscribe();
  // fast is emptied after each of the 8 broadcasts, so only slow ends up holding exactly kCapacity
  // frames and the ninth offer to it fails.
  for (int i = 0; i < 8; ++i) {
    hub.broadcastFrame("", std::to_string(i));
    fast->take();
  }
  EXPECT_EQ(hub.subscribers(), 2u);
  hub.broadcastFrame("x", "ninth");  // slow has 8 waiting: it is cut off
  EXPECT_EQ(hub.subscribers(), 1u);
  auto taken = slow->take();
  EXPECT_EQ(taken.frames.size(), 8u);
  EXPECT_TRUE(taken.closed);
  auto got = fast->take();
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].event, "x");
  EXPECT_FALSE(got.closed);

  // The second call finds nothing to erase and does nothing; fast stays closed.
  hub.unsubscribe(fast);
  hub.unsubscribe(fast);
  EXPECT_TRUE(fast->take().closed);
  hub.closeAll();
  // After closeAll, subscribe returns an already-closed subscriber that is never added, so the
  // count stays 0.
  EXPECT_TRUE(hub.subscribe()->take().closed);
  EXPECT_EQ(hub.subscribers(), 0u);
}

// Reads one event stream over a real connection: headers, then frames.
struct Stream {
  RawClient client;
  Stream(int port, const std::string& slug) : client(port) {
    EXPECT_TRUE(client.get("/api/" + slug + "/events"));
  }
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    return client.readUntil(needle, limit);
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (size_t at = client.received().find(needle); at != std::string::npos;
         at = client.received().find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST(EventStream, FirstFrameChangesHeartbeatsAndTheEnd) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.heartbeatInterval = 150ms;
  LiveServer live(std::move(deps));
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  Stream s(live.port, "p");
  ASSERT_TRUE(s.waitFor("\r\n\r\n"));
  const std::string& got = s.client.received();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  ASSERT_TRUE(s.waitFor("data: {\"lists\":"));
  // If no ping has arrived yet, find returns npos, the largest value, so the check still holds.
  EXPECT_LT(got.find("data: {\"lists\":"), got.find(": ping"));  // the snapshot comes first

  fx.writeBacklog(std::string(testing::kBacklog) + "- [ ] Brand new task <!-- id:dd4444 -->\n");
  ASSERT_TRUE(s.waitFor("Brand new task"));
  ASSERT_TRUE(s.waitFor(": ping\n\n"));

  live.board->project("p")->hub.broadcastFrame("action-error",
                                               R"({"taskId":"t","kind":"approve","ok":false})");
  ASSERT_TRUE(s.waitFor(
      "event: action-error\ndata: {\"taskId\":\"t\",\"kind\":\"approve\",\"ok\":false}\n\n"));

  live.board->unregisterProject("p");
  // 0\r\n\r\n is the last chunk of a chunked HTTP body, which shows the server ended the stream.
  EXPECT_TRUE(s.waitFor("0\r\n\r\n"));  // the stream ends
}

TEST(EventStream, ABrokenBacklogStartsWithoutASnapshot) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.heartbeatInterval = 100ms;
  LiveServer live(std::move(deps));
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  // With the backlog removed after registration, the stream opens with pings and no data frame
  // until a backlog is written again.
  orvane::testing::sh("rm TODO.md", fx.repo);
  Stream s(live.port, "p");
  ASSERT_TRUE(s.waitFor(": ping\n\n"));
  EXPECT_EQ(s.count("data:"), 0u);
  fx.writeBacklog(testing::kBacklog);
  EXPECT_TRUE(s.waitFor("data: {\"lists\":"));
}

// A client that stops reading is cut off once its 8 frames are waiting;
// the other streams of the project carry on.
TEST(EventStream, ASlowReaderIsCutOffOthersCarryOn) {
  std::string big = "### Big <!-- id:l9zzzz -->\n";
  // 1500 long task lines make every snapshot large, so a client that never reads soon stops taking
  // bytes and its mailbox fills.
  for (int i = 0; i < 1500; ++i) {
    big += fmt::format(
        "- [ ] A rather long task title to make the snapshot heavy {:04} <!-- id:{:06x} -->\n", i,
        0xa00000 + i);
  }
  ProjectFixture fx(big);
  LiveServer live;
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  auto state = live.board->project("p");
  Stream slow(live.port, "p");
  Stream fast(live.port, "p");
  ASSERT_TRUE(slow.waitFor("data: "));
  ASSERT_TRUE(fast.waitFor("data: "));
  ASSERT_TRUE(eventually([&] { return state->hub.subscribers() == 2; }));
  // Each notify broadcasts a frame; fast reads between rounds and slow never does, until the hub
  // is down to one subscriber or 60 rounds pass.
  for (int i = 0; i < 60 && state->hub.subscribers() == 2; ++i) {
    live.board->notify("p");
    fast.client.readUntil("never", 20ms);
  }
  EXPECT_EQ(state->hub.subscribers(), 1u);
  live.board->notify("p");
  size_t before = fast.count("data: ");
  EXPECT_TRUE(eventually([&] {
    fast.client.readUntil("never", 10ms);
    return fast.count("data: ") > before;
  }));
}

}  // namespace
}  // namespace orvane::server
