// The router's long-poll of GET actions over real HTTP: held until there is
// something to lease, answered at the end of the wait, released when the
// server stops, and counted as a live router while held.
#include "server/long_poll.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::LiveServer;
using testing::makeRequest;
using testing::ProjectFixture;
using testing::RawClient;

const core::OrchestratorHost kChat{"tmux", "chat:0.0"};

// Registers the fixture's project with a chat and takes the review
// notification its backlog starts with, so the queue is empty.
void registerQuiet(Server& s, const ProjectFixture& fx) {
  ASSERT_TRUE(s.registerProject(fx.scope("p", kChat)));
  ASSERT_NE(call(s, "GET", "/api/p/actions").second, "[]");
}

std::string dispatchBody(const std::string& task) {
  return fmt::format(R"({{"taskId":"{}","agentId":"fake"}})", task);
}

TEST(LongPoll, WaitParameter) {
  struct Case {
    const char* query;
    long long ms;  // -1: the error
  };
  const Case cases[] = {{"", 0},          {"wait=3", 3000},   {"wait=0.25", 250},
                        {"wait=0", 0},    {"wait=99", 25000}, {"wait=-1", -1},
                        {"wait=abc", -1}, {"wait=1s", -1},    {"wait=nan", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto wait = pollWait(makeRequest("GET", std::string("/api/p/actions?") + c.query));
    if (c.ms < 0) {
      ASSERT_FALSE(wait);
      EXPECT_EQ(wait.error().message(),
                fmt::format("invalid wait {}: seconds expected", quote(std::string(c.query + 5))));
    } else {
      ASSERT_TRUE(wait);
      EXPECT_EQ(wait->count(), c.ms);
    }
  }
  ProjectFixture fx;
  auto s = std::move(*Server::create());
  ASSERT_TRUE(s->registerProject(fx.scope("p", kChat)));
  EXPECT_EQ(
      call(*s, "GET", "/api/p/actions?wait=x"),
      std::make_pair(
          400, std::string(R"({"error":"invalid wait \"x\": seconds expected","ok":false})")));
}

TEST(LongPoll, HeldUntilAnActionIsQueuedThenAnsweredAsAnyPoll) {
  ProjectFixture fx;
  LiveServer live;
  registerQuiet(*live.board, fx);
  RawClient router(live.port);
  ASSERT_TRUE(router.get("/api/p/actions?wait=20"));
  EXPECT_FALSE(router.readUntil("HTTP/1.1", 300ms))
      << router.received();  // held: nothing to deliver

  EXPECT_EQ(call(*live.board, "POST", "/api/p/dispatch", dispatchBody("aa1111")).first, 202);
  ASSERT_TRUE(router.readUntil("]", 5s));  // long before the 20 s wait ends
  EXPECT_NE(router.received().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(router.received().find(R"("kind":"dispatch","taskId":"aa1111","agentId":"fake"})"),
            std::string::npos);
  // Leased like any poll: a plain poll finds nothing more.
  EXPECT_EQ(call(*live.board, "GET", "/api/p/actions").second, "[]");
}

TEST(LongPoll, AnsweredEmptyWhenTheWaitEnds) {
  ProjectFixture fx;
  LiveServer live;
  registerQuiet(*live.board, fx);
  RawClient router(live.port);
  ASSERT_TRUE(router.get("/api/p/actions?wait=0.5"));
  EXPECT_FALSE(router.readUntil("HTTP/1.1", 200ms));
  ASSERT_TRUE(router.readUntil("\r\n\r\n[]", 5s));
  // The same connection serves the next poll.
  ASSERT_TRUE(router.get("/api/p/actions"));
  size_t from = router.received().size();
  ASSERT_TRUE(router.readUntil("\r\n\r\n[]", 5s, from));
}

TEST(LongPoll, ALeaseRunningOutWakesTheHeldPoll) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.leaseTimeout = 300ms;
  LiveServer live(std::move(deps));
  registerQuiet(*live.board, fx);  // the review notification is leased and never acked
  RawClient router(live.port);
  ASSERT_TRUE(router.get("/api/p/actions?wait=20"));
  // Delivered again when its lease runs out, long before the wait ends.
  ASSERT_TRUE(router.readUntil(R"("taskId":"bb2222")", 5s));
  EXPECT_NE(router.received().find(R"("attempts":1)"), std::string::npos);
}

TEST(LongPoll, ReleasedAtOnceWhenTheServerStops) {
  for (bool httpFirst : {true, false}) {
    SCOPED_TRACE(httpFirst ? "HTTP server shut down" : "board server closed");
    ProjectFixture fx;
    LiveServer live;
    registerQuiet(*live.board, fx);
    RawClient router(live.port);
    ASSERT_TRUE(router.get("/api/p/actions?wait=20"));
    EXPECT_FALSE(router.readUntil("HTTP/1.1", 200ms));
    std::thread stop([&] {
      if (httpFirst) {
        live.http->shutdown(2s);
      } else {
        live.board->close();
      }
    });
    // Released with an empty answer, or its connection closed, well
    // before the wait or the 2 s drain would end.
    EXPECT_TRUE(router.readUntil("[]", 1500ms) || router.closedWithin(10ms));
    stop.join();
  }
}

TEST(LongPoll, AHeldPollKeepsTheRouterAlive) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.routerAliveWindow = 100ms;
  LiveServer live(std::move(deps));
  registerQuiet(*live.board, fx);
  const std::string alive =
      R"({"alive":true,"canDispatch":true,"handle":"chat:0.0","kind":"tmux"})";
  const std::string dead =
      R"({"alive":false,"canDispatch":false,"handle":"chat:0.0","kind":"tmux"})";
  RawClient router(live.port);
  ASSERT_TRUE(router.get("/api/p/actions?wait=1.2"));
  std::this_thread::sleep_for(500ms);  // five windows without a new poll
  EXPECT_EQ(call(*live.board, "GET", "/api/p/orchestrator").second, alive);
  EXPECT_EQ(call(*live.board, "POST", "/api/p/dispatch", dispatchBody("aa1111")).first, 202);
  ASSERT_TRUE(router.readUntil("aa1111", 5s));
  std::this_thread::sleep_for(300ms);  // answered, and no poll since
  EXPECT_EQ(call(*live.board, "GET", "/api/p/orchestrator").second, dead);
}

TEST(LongPoll, NothingIsLeasedToAPollerThatHungUp) {
  ProjectFixture fx;
  LiveServer live;
  registerQuiet(*live.board, fx);
  {
    RawClient router(live.port);
    ASSERT_TRUE(router.get("/api/p/actions?wait=20"));
    EXPECT_FALSE(router.readUntil("HTTP/1.1", 200ms));
  }  // the router dies while its poll is held
  std::this_thread::sleep_for(200ms);
  call(*live.board, "POST", "/api/p/dispatch", dispatchBody("aa1111"));
  std::this_thread::sleep_for(100ms);
  // Still pending for the next router, not leased into the void.
  EXPECT_NE(call(*live.board, "GET", "/api/p/actions").second.find("aa1111"), std::string::npos);
}

}  // namespace
}  // namespace orvane::server
