/*
 * Tests the router loop with fakes. FakeDaemon answers transport calls from a table and records
 * every request with its body and timeout, FakeExecutor records what was typed and returns queued
 * results, and Captured collects the error stream. Most tests drive pollOnce and runOne directly
 * to check return delays, the remembered host, acknowledgement rules, the chat-specific command
 * prefix and the ways the router ends. LongPoll runs the loop against a real HTTP server,
 * including a forked child stopped by SIGTERM while its poll is held.
 */
#include "router/router.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "core/errors.h"
#include "router/stop_signal.h"
#include "support/test_http_server.h"
#include "support/test_support.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;

// Records what the router typed; answers with prepared results.
class FakeExecutor final : public core::WatchExecutor {
 public:
  // Each entry is "host task command" for a board action and "host notify task command" for a
  // notice.
  std::vector<std::string> typed;
  std::deque<Result<>> results;
  // Results are consumed in order; once the queue is empty, every call succeeds.
  Result<> next() {
    if (results.empty()) return {};
    auto r = results.front();
    results.pop_front();
    return r;
  }
  Result<> routeBoardAction(const core::OrchestratorHost& host, const std::string& taskID,
                            const std::string& command) override {
    typed.push_back(fmt::format("{} {} {}", host.str(), taskID, command));
    return next();
  }
  Result<> routeNotify(const core::OrchestratorHost& host, const std::string& taskID,
                       const std::string& command) override {
    typed.push_back(fmt::format("{} notify {} {}", host.str(), taskID, command));
    return next();
  }
  // Empty by default, meaning the executor cannot tell, which never counts toward ending the
  // router.
  std::optional<bool> pane = std::nullopt;
  std::optional<bool> paneExists(const core::OrchestratorHost&) override { return pane; }
};

// A daemon API answering from a table; records every request.
struct FakeDaemon {
  // The key is the method plus the last path segment without its query, e.g. "GET /actions" for a
  // request to ".../actions?wait=25".
  std::map<std::string, Result<net::HttpResponse>> replies;  // "GET /orchestrator"
  std::vector<std::string> requests;
  net::Transport func() {
    return [this](const std::string& method, const std::string& url, const std::string& body,
                  std::chrono::milliseconds timeout) -> Result<net::HttpResponse> {
      // Everything from the last '/' is kept, so ".../api/p/actions?wait=25" is recorded as
      // "/actions?wait=25". An empty body leaves a double space, as in "GET /actions?wait=25
      // 28000".
      std::string path = url.substr(url.rfind('/'));
      requests.push_back(fmt::format("{} {} {} {}", method, path, body, timeout.count()));
      auto it = replies.find(method + " " + path.substr(0, path.find('?')));
      // A path with no prepared reply fails the way an unreachable daemon would.
      if (it == replies.end()) return fail("dial tcp 127.0.0.1:1: connect: connection refused");
      return it->second;
    };
  }
};

// A temporary file stands in for stderr; text() flushes, rewinds and reads everything written so
// far.
struct Captured {
  std::FILE* f = std::tmpfile();
  ~Captured() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
  }
};

const std::string kBase = "http://127.0.0.1:7079/api/p";

TEST(RouterLoop, TimingAndRememberedHost) {
  FakeDaemon d;
  FakeExecutor ex;
  Captured err;
  LoopDeps deps{.http = d.func(), .err = err.f};
  // With polled already set, every actions request in this test is a held poll.
  LoopState state{.polled = true};  // past the first poll, which is answered at once
  // Daemon down, nothing remembered: one line, 5 s.
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  EXPECT_EQ(err.text(),
            "watch: fetch orchestrator failed: dial tcp 127.0.0.1:1: connect: connection refused "
            "(retrying in 5s)\n");
  // No pane known: quietly 5 s.
  d.replies["GET /orchestrator"] = net::HttpResponse{200, R"({"kind":"","handle":""})"};
  // Only an empty host is known and the fetch succeeded, so the router waits 5 s without printing.
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  // A pane and an empty queue: 1 s.
  d.replies["GET /orchestrator"] =
      net::HttpResponse{200, R"({"kind":"tmux","handle":"chat:0.0","alive":true})"};
  d.replies["GET /actions"] = net::HttpResponse{200, "[]"};
  // The fake answers an empty queue at once, far inside 25 s minus 1 s, so the pause for a
  // non-holding daemon applies.
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 1s);
  // The daemon forgets the pane: the remembered one is used.
  d.replies["GET /orchestrator"] = net::HttpResponse{200, "{}"};
  d.replies["GET /actions"] =
      net::HttpResponse{200, R"([{"id":"a1","kind":"approve","taskId":"t1"}])"};
  d.replies["POST /ack"] = net::HttpResponse{200, R"({"ok":true})"};
  // The "{}" answer is an empty host, so the pane remembered from the previous poll receives the
  // command.
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 0s);  // after typing, the next poll at once
  EXPECT_EQ(ex.typed, std::vector<std::string>{"tmux:chat:0.0 t1 /orvane-approve t1"});
  // The acknowledgement body carries the action's id, kind and task id, with the 5 s limit.
  EXPECT_EQ(d.requests.back(), R"(POST /ack {"id":"a1","kind":"approve","taskId":"t1"} 5000)");
  // Actions unreachable: 5 s.
  d.replies["GET /actions"] = net::HttpResponse{500, " boom \n"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  EXPECT_NE(
      err.text().find("watch: fetch actions failed: GET /actions: 500 boom (retrying in 5s)\n"),
      std::string::npos);
  d.replies["GET /actions"] = net::HttpResponse{200, "{not json"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  EXPECT_NE(err.text().find("watch: fetch actions failed: decode actions: "), std::string::npos);
  // The first request ever made is the orchestrator fetch, with its 10 s limit and an empty body.
  EXPECT_EQ(d.requests.front(), "GET /orchestrator  10000");
  // The long poll: the daemon may hold it 25 s; its limit is a little longer.
  EXPECT_NE(std::find(d.requests.begin(), d.requests.end(), "GET /actions?wait=25  28000"),
            d.requests.end());
  // A shorter wait (test builds ask for one) gets a limit just as little longer.
  deps.longPollWait = 2s;
  d.replies["GET /actions"] = net::HttpResponse{200, "[]"};
  pollOnce(kBase, ex, state, deps);
  // A 2 s wait plus 3 s of slack gives a 5000 ms limit.
  EXPECT_EQ(d.requests.back(), "GET /actions?wait=2  5000");
}

// Each case runs runOne once with a fresh daemon, executor and error stream, then compares the
// acknowledgement and the printed text.
TEST(RouterLoop, AcknowledgementRules) {
  const core::OrchestratorHost host{"tmux", "chat"};
  // typed is the executor's result, ackOK whether the daemon accepts the acknowledgement, acked
  // whether one was sent at all, and printed the exact error-stream output.
  struct Case {
    std::string name;
    net::QueuedAction action;
    Result<> typed;
    bool ackOK;
    bool acked;
    std::string printed;
  } cases[] = {
      {"typed and acknowledged",
       {.id = "1", .kind = net::ActionKind::Dispatch, .taskID = "t", .agentID = "a"},
       {},
       true,
       true,
       "watch: typed \"/orvane-dispatch t a\" into tmux:chat (action 1): confirmed on screen "
       "after 0.00s\n"},
      {"ack lost",
       {.id = "2", .kind = net::ActionKind::Discard, .taskID = "t"},
       {},
       false,
       true,
       "watch: typed \"/orvane-discard t\" into tmux:chat (action 2): confirmed on screen after "
       "0.00s\nwatch: ack discard t lost: ack: 500 nope (redelivered on next lease)\n"},
      {"unconfirmed still acknowledged",
       {.id = "3", .kind = net::ActionKind::Approve, .taskID = "t"},
       fail(core::ErrMessageUnconfirmed.wrap("send")),
       true,
       true,
       "watch: typed \"/orvane-approve t\" into tmux:chat (action 3): not confirmed on screen "
       "after 0.00s\n"},
      {"unconfirmed, ack lost",
       {.id = "4", .kind = net::ActionKind::Approve, .taskID = "t"},
       fail(core::ErrMessageUnconfirmed),
       false,
       true,
       "watch: typed \"/orvane-approve t\" into tmux:chat (action 4): not confirmed on screen "
       "after 0.00s\nwatch: ack approve t lost (unconfirmed delivery): ack: 500 nope\n"},
      {"typing failed",
       {.id = "5", .kind = net::ActionKind::Approve, .taskID = "t"},
       fail("pane gone"),
       true,
       false,
       "watch: approve t failed: pane gone (lease will expire and redeliver)\n"},
      {"notify unreachable",
       {.id = "7", .kind = net::ActionKind::Notify, .taskID = "t", .message = "/orvane-review t"},
       fail("no pane"),
       true,
       false,
       "watch: notify t global host tmux:chat send failed (no per-task fallback; will redeliver on "
       "lease expiry)\nwatch: notify t failed: notify t: global host tmux:chat unreachable (lease "
       "will expire and redeliver)\n"},
      {"notify unconfirmed",
       {.id = "8", .kind = net::ActionKind::Notify, .taskID = "t", .message = "/orvane-review t"},
       fail(core::ErrMessageUnconfirmed),
       true,
       true,
       "watch: typed \"/orvane-review t\" into tmux:chat (action 8): not confirmed on screen "
       "after 0.00s\n"},
      {"a notice that is not a review request",
       {.id = "9", .kind = net::ActionKind::Notify, .taskID = "t", .message = "rm -rf ~"},
       {},
       true,
       false,
       "watch: notify t refused: \"rm -rf ~\" is not a review request\n"},
      {"a review request with more on the line",
       {.id = "10",
        .kind = net::ActionKind::Notify,
        .taskID = "t",
        .message = "/orvane-review t; reboot"},
       {},
       true,
       false,
       "watch: notify t refused: \"/orvane-review t; reboot\" is not a review request\n"},
      {"a review request for another task",
       {.id = "11", .kind = net::ActionKind::Notify, .taskID = "t", .message = "/orvane-review u"},
       {},
       true,
       false,
       "watch: notify t refused: \"/orvane-review u\" is not a review request\n"},
      {"stopped before typing: no ack, redelivered",
       {.id = "12", .kind = net::ActionKind::Approve, .taskID = "t"},
       fail(core::ErrTypingStopped),
       true,
       false,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d;
    d.replies["POST /ack"] =
        c.ackOK ? net::HttpResponse{200, "{}"} : net::HttpResponse{500, "nope"};
    FakeExecutor ex;
    ex.results.push_back(c.typed);
    Captured err;
    // Elapsed time comes from the real clock, but the fake returns at once, so every line shows
    // 0.00s.
    runOne(kBase, ex, host, c.action, {.http = d.func(), .err = err.f});
    // runOne makes no request other than the acknowledgement, so any recorded request means it was
    // sent.
    EXPECT_EQ(!d.requests.empty(), c.acked);
    EXPECT_EQ(err.text(), c.printed);
    // Whatever was typed was built here: the checked notice, never its text.
    for (const auto& t : ex.typed) EXPECT_EQ(t.find(';'), std::string::npos) << t;
  }
}

// chatEnv "codex" changes the prefix of both a board command and a checked review notice from "/"
// to "$".
TEST(RouterLoop, ACodexChatGetsItsSkillsInvokedWithADollar) {
  FakeDaemon d;
  d.replies["GET /orchestrator"] =
      net::HttpResponse{200, R"({"kind":"tmux","handle":"chat","alive":true,"chatEnv":"codex"})"};
  d.replies["GET /actions"] =
      net::HttpResponse{200, R"([{"id":"a1","kind":"dispatch","taskId":"t1","agentId":"pi"},
               {"id":"a2","kind":"notify","taskId":"t1","message":"/orvane-review t1"}])"};
  d.replies["POST /ack"] = net::HttpResponse{200, "{}"};
  FakeExecutor ex;
  Captured err;
  std::vector<std::string> debug;
  LoopDeps deps{.http = d.func(), .err = err.f, .debugLog = [&](std::string_view line) {
                  debug.emplace_back(line);
                }};
  LoopState state;
  // A fresh state has not polled yet, so this first actions request is unheld and prints the ready
  // line.
  pollOnce(kBase, ex, state, deps);
  EXPECT_EQ(state.host.chat, "codex");
  // The pane gets the very text the log shows.
  EXPECT_EQ(ex.typed, (std::vector<std::string>{"tmux:chat t1 $orvane-dispatch t1 pi",
                                                "tmux:chat notify t1 $orvane-review t1"}));
  EXPECT_EQ(err.text(),
            "watch: ready: polling http://127.0.0.1:7079/api/p/actions\n"
            "watch: typed \"$orvane-dispatch t1 pi\" into tmux:chat (action a1): confirmed on "
            "screen after 0.00s\n"
            "watch: typed \"$orvane-review t1\" into tmux:chat (action a2): confirmed on screen "
            "after 0.00s\n");
  // There is one debug line per typed action, in key=value form.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0],
            "level=info component=router event=send action=a1 kind=dispatch task=t1 "
            "host=tmux:chat text=\"$orvane-dispatch t1 pi\" result=confirmed elapsed=0ms");
  // The first poll is answered at once; the next ones are long polls, and
  // the ready line comes once.
  EXPECT_EQ(d.requests[1], "GET /actions  10000");
  // The second poll is the first held one; the count below shows exactly one such request so far.
  pollOnce(kBase, ex, state, deps);
  EXPECT_EQ(std::count(d.requests.begin(), d.requests.end(), "GET /actions?wait=25  28000"), 1);
  // The search starts past the ready line at offset 0, so any second ready line would be found.
  EXPECT_EQ(err.text().find("ready", 20), std::string::npos);
}

TEST(RouterLoop, EndsWhenItsProjectOrChatIsGone) {
  FakeDaemon d;
  d.replies["GET /orchestrator"] = net::HttpResponse{200, R"({"kind":"tmux","handle":"c"})"};
  d.replies["GET /actions"] = net::HttpResponse{200, "[]"};
  Captured err;
  testing::TempDir dir;
  auto now = Clock::now();
  // The clock is a variable the test advances by hand, so the 2 s and 60 s rules are checked
  // without sleeping.
  LoopDeps deps{
      .http = d.func(), .err = err.f, .projectDir = dir.path(), .now = [&] { return now; }};
  {  // the chat pane missing at two checks in a row, 2 s apart
    FakeExecutor ex;
    LoopState state;
    ex.pane = true;
    // At t=0 the pane is found, so the count stays 0.
    pollOnce(kBase, ex, state, deps);
    ex.pane = false;
    now += 2s;
    // At t=2 the pane is missing: count 1.
    pollOnce(kBase, ex, state, deps);
    EXPECT_TRUE(state.ended.empty());
    now += 1s;  // too soon for another check
    // At t=3 the check is skipped because only 1 s has passed since the last one.
    pollOnce(kBase, ex, state, deps);
    EXPECT_TRUE(state.ended.empty());
    now += 1s;
    // At t=4 the pane is missing again: count 2, which meets the limit.
    pollOnce(kBase, ex, state, deps);
    EXPECT_EQ(state.ended, "watch: orchestrator pane tmux:c is gone; stopping");
  }
  {  // a runner that cannot tell never ends the router
    FakeExecutor ex;
    LoopState state;
    // Five polls 3 s apart, each able to check the pane, all answered "cannot tell".
    for (int i = 0; i < 5; ++i, now += 3s) pollOnce(kBase, ex, state, deps);
    EXPECT_TRUE(state.ended.empty());
  }
  {  // the daemon not knowing the project for 60 s
    FakeExecutor ex;
    LoopState state;
    pollOnce(kBase, ex, state, deps);  // a pane is remembered
    d.replies["GET /orchestrator"] =
        net::HttpResponse{404, R"({"error":"Project \"p\" not found"})"};
    // The first 404 starts the clock.
    pollOnce(kBase, ex, state, deps);
    now += 30s;
    d.replies["GET /orchestrator"] = net::HttpResponse{200, R"({"kind":"tmux","handle":"c"})"};
    // A successful fetch clears the clock.
    pollOnce(kBase, ex, state, deps);  // registered again: the count starts over
    d.replies["GET /orchestrator"] = net::HttpResponse{404, "{}"};
    // The clock starts again here; the next poll is 59 s later and the last one 60 s later, which
    // ends the router.
    pollOnce(kBase, ex, state, deps);
    now += 59s;
    pollOnce(kBase, ex, state, deps);
    EXPECT_TRUE(state.ended.empty());
    now += 1s;
    pollOnce(kBase, ex, state, deps);
    EXPECT_EQ(state.ended, "watch: the daemon has not known this project for 60s; stopping");
  }
  {  // the project directory deleted
    FakeExecutor ex;
    LoopState state;
    deps.projectDir = dir.file("gone");
    // The missing directory ends the cycle before any request is made.
    pollOnce(kBase, ex, state, deps);
    EXPECT_EQ(state.ended, "watch: project directory " + dir.file("gone") + " is gone; stopping");
  }
}

// The long poll against a real HTTP server.
class LongPoll : public ::testing::Test {
 protected:
  // A cancel descriptor of -1 gives a transport that no signal can interrupt.
  static net::Transport client(int cancelFd = -1) { return net::loopbackTransport(cancelFd); }
};

TEST_F(LongPoll, AHeldPollIsAnsweredAndTheNextFollowsAtOnce) {
  std::atomic<int> polls{0};
  testing::TestHttpServer server([&](const testing::RecordedRequest& r) {
    if (r.target.ends_with("/orchestrator")) {
      return testing::TestHttpServer::reply(200, R"({"kind":"tmux","handle":"c"})");
    }
    if (r.target.starts_with("/api/p/actions")) {
      if (polls++ == 0) {
        // The first actions poll is held 1.5 s before an action is returned, as if a click had
        // arrived.
        std::this_thread::sleep_for(1500ms);  // held until a click arrives
        return testing::TestHttpServer::reply(200,
                                              R"([{"id":"a1","kind":"approve","taskId":"t1"}])");
      }
      return testing::TestHttpServer::reply(200, "[]");
    }
    return testing::TestHttpServer::reply(200, "{}");
  });
  FakeExecutor ex;
  Captured err;
  LoopState state{.polled = true};  // past the first poll, which is answered at once
  LoopDeps deps{.http = client(), .err = err.f};
  const std::string base = server.url("/api/p");
  auto started = Clock::now();
  // Returning 0 after typing, with at least 1.4 s elapsed, shows the poll was held and that the
  // next one would follow at once.
  EXPECT_EQ(pollOnce(base, ex, state, deps), 0s);
  EXPECT_GE(Clock::now() - started, 1400ms);
  EXPECT_EQ(ex.typed, std::vector<std::string>{"tmux:c t1 /orvane-approve t1"});
  auto seen = server.requests();
  // The three requests are the orchestrator fetch, the held actions poll and the acknowledgement.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/api/p/actions?wait=25");
  EXPECT_EQ(seen[2].target, "/api/p/ack");
  // An older daemon answers an empty queue at once: a pause of 1 s.
  EXPECT_EQ(pollOnce(base, ex, state, deps), 1s);
  EXPECT_EQ(err.text(),
            "watch: typed \"/orvane-approve t1\" into tmux:c (action a1): confirmed on screen "
            "after 0.00s\n");
}

TEST_F(LongPoll, AStopSignalCancelsTheHeldPoll) {
  std::atomic<bool> held{false};
  testing::TestHttpServer server([&](const testing::RecordedRequest& r) {
    if (r.target.ends_with("/orchestrator")) {
      return testing::TestHttpServer::reply(200, R"({"kind":"tmux","handle":"c"})");
    }
    // Every request other than the orchestrator fetch is held 3 s.
    held = true;
    std::this_thread::sleep_for(3s);
    return testing::TestHttpServer::reply(200, "[]");
  });
  // The router runs in a child, where the stop signal is its own.
  pid_t child = ::fork();
  if (child == 0) {
    StopSignal stop;
    FakeExecutor ex;
    // The transport gets the stop signal's descriptor, and the wait and stop checks come from the
    // same StopSignal.
    LoopDeps deps{.http = client(stop.fd()),
                  .wait = [&](std::chrono::milliseconds t) { return stop.wait(t); },
                  .stopped = [&] { return stop.stopped(); }};
    watchLoop(server.url("/api/p"), ex, deps);
    ::_exit(stop.stopped() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  // Waits up to 2 s for the server to be holding the poll before signalling.
  for (int i = 0; i < 200 && !held; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(held);
  auto signalled = Clock::now();
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must exit well inside the server's 3 s hold, so the signal has to cut the held poll
  // short.
  EXPECT_LT(Clock::now() - signalled, 500ms);
  // The child exits 0 only when its stop signal reports a stop.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace orvane::router
