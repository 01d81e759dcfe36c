#include "router/router.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "core/errors.h"
#include "support/testsupport.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;

// Records what the router typed; answers with prepared results.
class FakeExecutor final : public core::WatchExecutor {
 public:
  std::vector<std::string> typed;
  std::deque<Result<>> results;
  Result<> next() {
    if (results.empty()) return {};
    auto r = results.front();
    results.pop_front();
    return r;
  }
  Result<> routeBoardAction(const core::OrchestratorHost& host,
                            const core::BoardActionRequest& r) override {
    typed.push_back(fmt::format("{} {} {} {}", host.str(), r.kind, r.taskID, r.agentID));
    return next();
  }
  Result<> routeNotify(const core::OrchestratorHost& host, const std::string& taskID,
                       const std::string& message) override {
    typed.push_back(fmt::format("{} notify {} {}", host.str(), taskID, message));
    return next();
  }
};

// A daemon API answering from a table; records every request.
struct FakeDaemon {
  std::map<std::string, Result<server::HttpResponse>> replies;  // "GET /orchestrator"
  std::vector<std::string> requests;
  HttpFunc func() {
    return [this](const std::string& method, const std::string& url, const std::string& body,
                  std::chrono::milliseconds timeout) -> Result<server::HttpResponse> {
      std::string path = url.substr(url.rfind('/'));
      requests.push_back(fmt::format("{} {} {} {}", method, path, body, timeout.count()));
      auto it = replies.find(method + " " + path);
      if (it == replies.end()) return fail("dial tcp 127.0.0.1:1: connect: connection refused");
      return it->second;
    };
  }
};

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
  LoopState state;
  // Daemon down, nothing remembered: one line, 5 s.
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  EXPECT_EQ(err.text(),
            "watch: fetch orchestrator failed: dial tcp 127.0.0.1:1: connect: connection refused "
            "(retrying in 5s)\n");
  // No pane known: quietly 5 s.
  d.replies["GET /orchestrator"] = server::HttpResponse{200, R"({"kind":"","handle":""})"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  // A pane and an empty queue: 1 s.
  d.replies["GET /orchestrator"] =
      server::HttpResponse{200, R"({"kind":"tmux","handle":"chat:0.0","alive":true})"};
  d.replies["GET /actions"] = server::HttpResponse{200, "[]"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 1s);
  // The daemon forgets the pane: the remembered one is used.
  d.replies["GET /orchestrator"] = server::HttpResponse{200, "{}"};
  d.replies["GET /actions"] =
      server::HttpResponse{200, R"([{"id":"a1","kind":"approve","taskId":"t1"}])"};
  d.replies["POST /ack"] = server::HttpResponse{200, R"({"ok":true})"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 1s);
  EXPECT_EQ(ex.typed, std::vector<std::string>{"tmux:chat:0.0 approve t1 "});
  EXPECT_EQ(d.requests.back(), R"(POST /ack {"id":"a1","kind":"approve","taskId":"t1"} 5000)");
  // Actions unreachable: 5 s.
  d.replies["GET /actions"] = server::HttpResponse{500, " boom \n"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  EXPECT_NE(
      err.text().find("watch: fetch actions failed: GET /actions: 500 boom (retrying in 5s)\n"),
      std::string::npos);
  d.replies["GET /actions"] = server::HttpResponse{200, "{not json"};
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 5s);
  EXPECT_NE(err.text().find("watch: fetch actions failed: decode actions: "), std::string::npos);
  EXPECT_EQ(d.requests.front(), "GET /orchestrator  10000");
}

TEST(RouterLoop, AcknowledgementRules) {
  const core::OrchestratorHost host{"tmux", "chat"};
  struct Case {
    std::string name;
    server::QueuedAction action;
    Result<> typed;
    bool ackOK;
    bool acked;
    std::string printed;
  } cases[] = {
      {"typed and acknowledged",
       {.id = "1", .kind = "dispatch", .taskID = "t", .agentID = "a"},
       {},
       true,
       true,
       "watch: typed \"/orvane-dispatch t a\" into tmux:chat (action 1): confirmed on screen "
       "after 0.00s\n"},
      {"ack lost",
       {.id = "2", .kind = "discard", .taskID = "t"},
       {},
       false,
       true,
       "watch: typed \"/orvane-discard t\" into tmux:chat (action 2): confirmed on screen after "
       "0.00s\nwatch: ack discard t lost: ack: 500 nope (redelivered on next lease)\n"},
      {"unconfirmed still acknowledged",
       {.id = "3", .kind = "approve", .taskID = "t"},
       fail(core::ErrMessageUnconfirmed.wrap("send")),
       true,
       true,
       "watch: typed \"/orvane-approve t\" into tmux:chat (action 3): not confirmed on screen "
       "after 0.00s\n"},
      {"unconfirmed, ack lost",
       {.id = "4", .kind = "approve", .taskID = "t"},
       fail(core::ErrMessageUnconfirmed),
       false,
       true,
       "watch: typed \"/orvane-approve t\" into tmux:chat (action 4): not confirmed on screen "
       "after 0.00s\nwatch: ack approve t lost (unconfirmed delivery): ack: 500 nope\n"},
      {"typing failed",
       {.id = "5", .kind = "approve", .taskID = "t"},
       fail("pane gone"),
       true,
       false,
       "watch: approve t failed: pane gone (lease will expire and redeliver)\n"},
      {"unknown kind",
       {.id = "6", .kind = "explode", .taskID = "t"},
       fail("unknown board action kind"),
       true,
       false,
       "watch: explode t failed: unknown board action kind (lease will expire and redeliver)\n"},
      {"notify unreachable",
       {.id = "7", .kind = "notify", .taskID = "t", .message = "/orvane-review t"},
       fail("no pane"),
       true,
       false,
       "watch: notify t global host tmux:chat send failed (no per-task fallback; will redeliver on "
       "lease expiry)\nwatch: notify t failed: notify t: global host tmux:chat unreachable (lease "
       "will expire and redeliver)\n"},
      {"notify unconfirmed",
       {.id = "8", .kind = "notify", .taskID = "t", .message = "/orvane-review t"},
       fail(core::ErrMessageUnconfirmed),
       true,
       true,
       "watch: typed \"/orvane-review t\" into tmux:chat (action 8): not confirmed on screen "
       "after 0.00s\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d;
    d.replies["POST /ack"] =
        c.ackOK ? server::HttpResponse{200, "{}"} : server::HttpResponse{500, "nope"};
    FakeExecutor ex;
    ex.results.push_back(c.typed);
    Captured err;
    runOne(kBase, ex, host, c.action, {.http = d.func(), .err = err.f});
    EXPECT_EQ(!d.requests.empty(), c.acked);
    EXPECT_EQ(err.text(), c.printed);
  }
}

TEST(RouterLoop, ACodexChatGetsItsSkillsInvokedWithADollar) {
  FakeDaemon d;
  d.replies["GET /orchestrator"] = server::HttpResponse{
      200, R"({"kind":"tmux","handle":"chat","alive":true,"chatEnv":"codex"})"};
  d.replies["GET /actions"] = server::HttpResponse{
      200, R"([{"id":"a1","kind":"dispatch","taskId":"t1","agentId":"pi"},
               {"id":"a2","kind":"notify","taskId":"t1","message":"/orvane-review t1"}])"};
  d.replies["POST /ack"] = server::HttpResponse{200, "{}"};
  FakeExecutor ex;
  Captured err;
  std::vector<std::string> debug;
  LoopDeps deps{.http = d.func(),
                .err = err.f,
                .debugLog = [&](std::string_view line) { debug.emplace_back(line); }};
  LoopState state;
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 1s);
  EXPECT_EQ(state.host.chat, "codex");
  EXPECT_EQ(err.text(),
            "watch: ready: polling http://127.0.0.1:7079/api/p/actions\n"
            "watch: typed \"$orvane-dispatch t1 pi\" into tmux:chat (action a1): confirmed on "
            "screen after 0.00s\n"
            "watch: typed \"$orvane-review t1\" into tmux:chat (action a2): confirmed on screen "
            "after 0.00s\n");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0],
            "level=info component=router event=send action=a1 kind=dispatch task=t1 "
            "host=tmux:chat text=\"$orvane-dispatch t1 pi\" result=confirmed elapsed=0ms");
  // The ready line comes once.
  EXPECT_EQ(pollOnce(kBase, ex, state, deps), 1s);
  EXPECT_EQ(err.text().find("ready", 20), std::string::npos);
}

TEST(RouterPidFile, ReapingAndOwnership) {
  testing::TempDir dir;
  const std::string path = dir.file("router-p.pid");
  // Garbage, 1 and our own id are left alone.
  for (const std::string& text :
       {std::string("garbage"), std::string("1"), std::to_string(::getpid())}) {
    dir.write("router-p.pid", text);
    reapStaleRouter(path);
  }
  // A live predecessor is asked to stop.
  pid_t old = ::fork();
  if (old == 0) {
    ::pause();
    ::_exit(0);
  }
  dir.write("router-p.pid", std::to_string(old));
  reapStaleRouter(path);
  int status = 0;
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  ASSERT_TRUE(writeRouterPidFile(dir.file("sub/router-q.pid")));
  EXPECT_EQ(dir.read("sub/router-q.pid"), std::to_string(::getpid()));
  EXPECT_EQ(testing::fileMode(dir.file("sub/router-q.pid")) & 0777, 0600u);
  dir.write("sub/router-q.pid", "12345");  // a successor's: left alone
  removeRouterPidFile(dir.file("sub/router-q.pid"));
  EXPECT_EQ(dir.read("sub/router-q.pid"), "12345");
  ASSERT_TRUE(writeRouterPidFile(dir.file("sub/router-q.pid")));
  removeRouterPidFile(dir.file("sub/router-q.pid"));
  EXPECT_EQ(::access(dir.file("sub/router-q.pid").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace orvane::router
