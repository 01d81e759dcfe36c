// The action-queue endpoints, driven through the server's handler.
#include <gtest/gtest.h>

#include "server/server.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using testing::Api;
using testing::makeRequest;
using testing::ProjectFixture;
using testing::Recorder;

// Project "p" is registered with a tmux orchestrator at "main:1.0". The 202 rows show that, with
// this registration, dispatch and approve clicks get past the orchestrator check, so only request
// validation decides each row's status.
TEST(ApiActions, RequestValidationTable) {
  ProjectFixture fx;
  Api api;
  ASSERT_TRUE(api.s->registerProject(fx.scope("p", {"tmux", "main:1.0"})));
  struct Case {
    std::string endpoint, body;
    int status;
    // A reply that starts with "*" is matched as a prefix of the real reply, for errors whose tail
    // is parser text; any other reply must match in full.
    std::string reply;
  } cases[] = {
      {"dispatch", "  \n", 400, R"({"error":"request body is empty","ok":false})"},
      {"dispatch", "{", 400, "*{\"error\":\"invalid json: "},
      {"dispatch", R"({"taskId":"t1"})", 400,
       R"({"error":"taskId and agentId are required","ok":false})"},
      {"dispatch", R"({"taskId":5,"agentId":"a"})", 400,
       "*{\"error\":\"invalid json: json: cannot decode number into field taskId"},
      {"dispatch", R"({"taskId":"t1; rm -rf ~","agentId":"a"})", 400,
       "*{\"error\":\"invalid taskId"},
      {"dispatch", R"({"taskId":"t1","agentId":"a b"})", 400, "*{\"error\":\"invalid agentId"},
      // Typed into the chat as `/orvane-dispatch t1 --orchestrator`.
      {"dispatch", R"({"taskId":"t1","agentId":"--orchestrator"})", 400,
       R"({"error":"invalid agentId \"--orchestrator\": letters, digits, underscores, dots and )"
       R"(hyphens, starting with a letter, digit or underscore","ok":false})"},
      {"dispatch", R"({"taskId":"t1","agentId":".."})", 400, "*{\"error\":\"invalid agentId"},
      {"dispatch", R"({"taskId":"t1","agentId":"claude-2"} trailing)", 202,
       R"({"ok":true,"queued":true})"},
      {"approve", "", 400, R"({"error":"taskId is required","ok":false})"},
      {"approve", "[]", 400, R"({"error":"json: cannot decode array into an object","ok":false})"},
      {"approve", R"({"taskId":"x/../y"})", 400, "*{\"error\":\"invalid taskId"},
      {"approve", R"({"taskId":"t2"})", 202, R"({"ok":true,"queued":true})"},
      {"discard", R"({"taskId":"t3"})", 202, R"({"ok":true,"queued":true})"},
      {"ack", "", 400, R"({"error":"id is required","ok":false})"},
      {"ack", R"({"id":"unknown"})", 200, R"({"ok":true})"},
      {"review-ack", R"({"taskId":"t"})", 400,
       R"({"error":"taskId and kind are required","ok":false})"},
      {"review-ack", R"({"taskId":"t","kind":"dispatch"})", 200, R"({"ok":true})"},
      {"action-result", "", 400, R"({"error":"invalid json","ok":false})"},
      {"action-result", "nope", 400, R"({"error":"invalid json","ok":false})"},
      {"action-result", R"({"kind":"approve"})", 400,
       R"({"error":"taskId and kind are required","ok":false})"},
      {"action-result", R"({"taskId":"t","kind":"approve","ok":true})", 200, R"({"ok":true})"},
      {"claim-list", "{}", 400, R"({"error":"listId is required","ok":false})"},
      {"claim-list", R"({"listId":"l1aaaa"})", 200, R"({"ok":true})"},
  };
  // The rows share one server, so each accepted click stays queued and is counted by the actions
  // poll after the loop.
  for (const auto& c : cases) {
    // Failures are labelled with the endpoint and body, because several rows share a status and a
    // reply prefix.
    SCOPED_TRACE(c.endpoint + " " + c.body);
    auto [status, reply] = api.call("POST", "/api/p/" + c.endpoint, c.body);
    EXPECT_EQ(status, c.status);
    // The "*" marker is dropped with substr(1) before the prefix comparison.
    if (c.reply.starts_with("*")) {
      EXPECT_TRUE(reply.starts_with(c.reply.substr(1))) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  // The 1,048,576-byte pad plus the JSON around it puts the body over one mebibyte. It is refused
  // as unreadable, not as invalid JSON, and nothing is queued.
  auto big =
      std::string(R"({"taskId":"t","agentId":"a","pad":")") + std::string(1'048'576, 'x') + "\"}";
  EXPECT_EQ(api.call("POST", "/api/p/dispatch", big).second,
            R"({"error":"failed to read request body","ok":false})");
  // An incomplete object sent with the call's fourth argument set gets the same read error, not a
  // JSON parse error.
  EXPECT_EQ(api.call("POST", "/api/p/dispatch", R"({"taskId":"t")", true).second,
            R"({"error":"failed to read request body","ok":false})");
  // Only the three accepted clicks were queued.
  auto [status, actions] = api.call("GET", "/api/p/actions");
  // The poll returns the queue as JSON, so each action is checked by a substring holding its kind,
  // task and agent.
  EXPECT_EQ(status, 200);
  EXPECT_NE(actions.find(R"("kind":"dispatch","taskId":"t1","agentId":"claude-2")"),
            std::string::npos);
  EXPECT_NE(actions.find(R"("kind":"approve","taskId":"t2")"), std::string::npos);
  EXPECT_NE(actions.find(R"("kind":"discard","taskId":"t3")"), std::string::npos);
  // Counting '{' works only while every queued action encodes as a flat object. Three accepted
  // clicks plus the review notify for bb2222 give 4.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), '{'),
            4);  // plus the review notify of bb2222
}

// With no orchestrator, every click gets 409 with the refusal and a hint. A router poll alone does
// not enable clicks. Liveness lasts routerAliveWindow, here 100ms after the last poll.
TEST(ApiActions, ClicksNeedAnOrchestratorAndALiveRouter) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.routerAliveWindow = 100ms;
  Api api(std::move(deps));
  ASSERT_TRUE(api.s->registerProject(fx.scope("p")));
  const std::string refused =
      R"({"error":"no orchestrator registered for project — run /orvane-start in a chat session","hint":"open this project in a chat first — run /orvane-start","ok":false})";
  EXPECT_EQ(api.call("POST", "/api/p/dispatch", R"({"taskId":"t","agentId":"a"})"),
            std::make_pair(409, refused));
  EXPECT_EQ(api.call("GET", "/api/p/orchestrator").second,
            R"({"alive":false,"canDispatch":false,"handle":"","kind":""})");
  api.call("GET", "/api/p/actions");  // a poll makes the router alive, but there is no pane
  EXPECT_EQ(api.call("POST", "/api/p/approve", R"({"taskId":"t"})").first, 409);
  // Setting the pane less than 100ms after the poll at the line above makes both alive and
  // canDispatch true.
  ASSERT_TRUE(api.s->setOrchestrator("p", "tmux", "chat:0.0"));
  EXPECT_EQ(api.call("GET", "/api/p/orchestrator").second,
            R"({"alive":true,"canDispatch":true,"handle":"chat:0.0","kind":"tmux"})");
  EXPECT_EQ(api.call("POST", "/api/p/approve", R"({"taskId":"t"})").first, 202);
  // 150ms is longer than the 100ms window, so the router counts as gone. The handle is kept, but
  // canDispatch falls back to false.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(api.call("GET", "/api/p/orchestrator").second,
            R"({"alive":false,"canDispatch":false,"handle":"chat:0.0","kind":"tmux"})");
  // Clicks are refused again once the router is stale, even though an orchestrator is still set.
  EXPECT_EQ(api.call("POST", "/api/p/discard", R"({"taskId":"t"})").first, 409);
}

// Clean answers at once with 200 and pushes one fresh snapshot to the project's stream. Failed
// action results are relayed to the stream as "action-error" events.
TEST(ApiActions, CleanRunsAtOnceAndOutcomesReachTheStreams) {
  ProjectFixture fx;
  Api api;
  ASSERT_TRUE(api.s->registerProject(fx.scope("p")));
  // The subscription is made before the calls so that their frames wait in it for take().
  auto sub = api.s->project("p")->hub.subscribe();
  EXPECT_EQ(api.call("POST", "/api/p/clean"), std::make_pair(200, std::string(R"({"ok":true})")));
  auto frames = sub->take().frames;
  ASSERT_EQ(frames.size(), 1u);  // the fresh snapshot
  // The pushed frame is a full snapshot, which starts with the lists member.
  EXPECT_TRUE(frames[0].data->starts_with("{\"lists\""));

  // Each failed result gives one frame whose data is the posted body unchanged, including an
  // optional error field.
  api.call("POST", "/api/p/action-result", R"({"taskId":"t","kind":"approve","ok":false})");
  api.call("POST", "/api/p/action-result",
           R"({"taskId":"t","kind":"discard","ok":false,"error":"boom"})");
  frames = sub->take().frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].event, "action-error");
  EXPECT_EQ(*frames[0].data, R"({"taskId":"t","kind":"approve","ok":false})");
  EXPECT_EQ(*frames[1].data, R"({"taskId":"t","kind":"discard","ok":false,"error":"boom"})");

  orvane::testing::sh("rm TODO.md", fx.repo);
  auto [status, reply] = api.call("POST", "/api/p/clean");
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(reply.starts_with(R"({"error":")")) << reply;
  EXPECT_EQ(api.call("GET", "/api/p/tasks").first, 500);
}

// The fixture's bb2222 task is in review, so a review notify is queued. Each poll leases it for
// leaseTimeout (20ms), and each 30ms sleep lets the lease expire.
TEST(ApiActions, ExpiredNotifiesAreAnnouncedAsStuck) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.leaseTimeout = 20ms;
  Api api(std::move(deps));
  ASSERT_TRUE(api.s->registerProject(fx.scope("p", {"tmux", "chat"})));
  auto sub = api.s->project("p")->hub.subscribe();
  EXPECT_NE(api.call("GET", "/api/p/actions").second, "[]");
  std::this_thread::sleep_for(30ms);
  // The second poll, after the first lease expired, hands the notify out again with attempts 1.
  EXPECT_NE(api.call("GET", "/api/p/actions").second.find(R"("attempts":1)"), std::string::npos);
  std::this_thread::sleep_for(30ms);
  // After the second expiry the notify is withdrawn instead of being handed out again: the queue
  // is empty and a single notify-stuck frame reports attempts 2.
  EXPECT_EQ(api.call("GET", "/api/p/actions").second, "[]");
  auto frames = sub->take().frames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event, "notify-stuck");
  EXPECT_NE(
      frames[0].data->find(R"("taskId":"bb2222","message":"/orvane-review bb2222","attempts":2})"),
      std::string::npos);
}

}  // namespace
}  // namespace orvane::server
