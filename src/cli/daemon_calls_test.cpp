/*
 * Exercises the daemon calls against a TestHttpServer on loopback. The fixture makes a real git
 * repository "app", a plain directory that is not one, a temporary home for task records and a
 * vector that collects log lines. Each call first asks /api/projects? for the slug, so calls()
 * drops those requests and the assertions see only the request under test. Refused connections use
 * closedPort and a lost working directory uses lostCwd. Expected log texts write "URL" where the
 * server's address goes, replaced per case. Most tests loop over a case table, each case with its
 * own server and a cleared log.
 */
#include "cli/daemon_calls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "cli/project.h"
#include "core/meta.h"
#include "net/http_client.h"
#include "support/test_http_server.h"
#include "support/test_support.h"

namespace orvane::cli {
namespace {

using orvane::testing::closedPort;

using std::chrono::milliseconds;
using testing::RecordedRequest;
using testing::TempDir;
using testing::TestHttpServer;

// Fails as workingDir does when the directory is gone: ENOENT wrapped with "getwd", so expected
// logs read "getwd: no such file or directory".
Result<std::string> lostCwd() { return fail(Error::fromErrno(ENOENT).wrap("getwd")); }

// A project "app" (a real git repository), a plain directory that is not
// one, a home for task records, and the captured debug log.
class DaemonCalls : public ::testing::Test {
 protected:
  // app becomes a repository, so computeSlug and resolveMainRepo succeed for it. plain stays a
  // bare directory, so computeSlug fails on it.
  DaemonCalls() {
    testing::sh("mkdir -p " + root.file("app") + " " + root.file("plain"));
    testing::initRepo(app);
  }

  // Every env field is replaced: the port is fixed, cwd defaults to app, home is the temporary
  // home, and log lines land in log. The lambdas capture this, so the env must not outlive the
  // fixture.
  DaemonCallEnv client(int port, std::string cwd = "") {
    if (cwd.empty()) cwd = app;
    return {.port = [port] { return port; },
            .cwd = [cwd]() -> Result<std::string> { return cwd; },
            .home = [this]() -> Result<std::string> { return home.path(); },
            .log = [this](std::string_view line) { log.emplace_back(line); },
            .timeout = milliseconds(2000)};
  }

  // A record whose worktree (a real one, of `repo`, when given) is `worktree`.
  void writeRecord(const std::string& id, const std::string& listID, const std::string& repo = "",
                   std::string worktree = "/w") {
    // With repo given, a real worktree at root/wt-<id> on branch task/<id> gets a .git file
    // pointing into repo's .git/worktrees, which reclaimListClaims requires. The default "/w" has
    // no .git file, so reclaim skips such a record, while claimListForTask still reads its list.
    if (!repo.empty()) {
      worktree = root.file("wt-" + id);
      testing::sh("git worktree add -q -b task/" + id + " " + worktree, repo);
    }
    auto written = core::writeTaskMeta(home.path(), {.taskID = id,
                                                     .title = "t",
                                                     .branch = "task/" + id,
                                                     .worktreePath = worktree,
                                                     .agentHandle = "%1",
                                                     .listID = listID});
    // ASSERT inside a void helper only returns from the helper; the failure still counts against
    // the test.
    ASSERT_TRUE(written) << written.error().message();
  }

  // Taken from computeSlug itself so the expectations follow its wording.
  std::string slugError() { return computeSlug(plain).error().message(); }

  // The requests after the slug lookup that each call starts with.
  static std::vector<RecordedRequest> calls(const TestHttpServer& server) {
    auto all = server.requests();
    // Lookup requests start with /api/projects?; removing them leaves, for example, only the
    // review-ack POST.
    std::erase_if(all,
                  [](const RecordedRequest& r) { return r.target.starts_with("/api/projects?"); });
    return all;
  }

  // root is declared before app and plain because they are initialised from it, and members
  // initialise in declaration order.
  TempDir root;
  TempDir home;
  std::string app = root.file("app");
  std::string plain = root.file("plain");
  std::vector<std::string> log;
};

// The server answers the slug lookup with 200 "{}", which holds no slug, so the folder's slug
// "app" appears in the target.
TEST_F(DaemonCalls, ActionAckPostsKindAndTaskID) {
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, "{}"); });
  defaultPostActionAck("k3x9q2", net::ActionKind::Dispatch, client(server.port()));
  auto seen = calls(server);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/app/review-ack");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"kind":"dispatch","taskId":"k3x9q2"})");
  EXPECT_EQ(log, std::vector<std::string>{});
}

// A second checkout named like the first holds another slug at the daemon:
// the calls go where its repository is registered, asked by its path.
TEST_F(DaemonCalls, TheSlugComesFromTheDaemonByRepository) {
  struct Case {
    const char* name;
    std::string lookupReply;  // empty: nothing listens
    std::string slug;
  };
  // Every case but the first keeps the folder's slug: a JSON 404, a plain-text 404, a 200 without
  // a slug, and no listener at all.
  const Case cases[] = {
      {"held under another slug", TestHttpServer::reply(200, R"({"ok":true,"slug":"app-2"})"),
       "app-2"},
      {"not registered", TestHttpServer::reply(404, R"({"ok":false})"), "app"},
      {"an older daemon", TestHttpServer::reply(404, "404 page not found\n"), "app"},
      {"an answer without a slug", TestHttpServer::reply(200, R"({"ok":true})"), "app"},
      {"no daemon", "", "app"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const RecordedRequest& r) {
      return r.target.starts_with("/api/projects?") ? c.lookupReply
                                                    : TestHttpServer::reply(200, "{}");
    });
    // An empty reply means nothing listens, so the client points at a closed port instead of the
    // server.
    auto cl = client(c.lookupReply.empty() ? closedPort() : server.port());
    EXPECT_EQ(*projectSlug(app, cl), c.slug) << c.name;
    // With no listener there is no request to inspect.
    if (c.lookupReply.empty()) continue;
    auto asked = server.requests().front();
    // The lookup names the project by its escaped main-repository path plus the folder name.
    EXPECT_EQ(asked.target, "/api/projects?mainRepo=" + net::escapePathSegment(app) + "&name=app")
        << c.name;
    // The ack then goes to whatever slug the lookup gave, /api/app-2/review-ack in the first case.
    defaultPostActionAck("k3x9q2", net::ActionKind::Dispatch, cl);
    EXPECT_EQ(calls(server).back().target, "/api/" + c.slug + "/review-ack") << c.name;
  }
  // plain fails in computeSlug before any daemon is asked, so the result is an error rather than a
  // fallback.
  EXPECT_FALSE(projectSlug(plain, client(closedPort())));
}

TEST_F(DaemonCalls, ActionAckWithoutTaskSendsNothing) {
  bool asked = false;
  auto c = client(closedPort());
  // Replacing port records whether the call gets as far as building a client.
  c.port = [&] {
    asked = true;
    return 1;
  };
  // An empty task id returns first, so port is never called and nothing is logged.
  defaultPostActionAck("", net::ActionKind::Dispatch, c);
  EXPECT_FALSE(asked);
  EXPECT_EQ(log, std::vector<std::string>{});
}

TEST_F(DaemonCalls, ActionAckFailuresAreLogged) {
  // A port where nothing listens; its number shows up in both the URL and the dial error.
  const int refused = closedPort();
  const std::string refusedUrl = fmt::format("http://127.0.0.1:{}/api/app/review-ack", refused);
  struct Case {
    const char* name;
    std::optional<int> status;  // none: nothing listens
    std::function<Result<std::string>()> cwd;
    std::string log;  // empty: nothing logged
  };
  const std::string prefix = "action-ack approve k3x9q2: ";
  // 204 lies within 200-299 and logs nothing, while 400 and 302 each log one line. Cwd and slug
  // failures stop before any request is sent.
  const Case cases[] = {
      {"lost cwd", 200, lostCwd, prefix + "get cwd: getwd: no such file or directory"},
      {"not a repository", 200, [&]() -> Result<std::string> { return plain; },
       prefix + "compute slug from " + plain + ": " + slugError()},
      {"refused", std::nullopt, nullptr,
       prefix + "post " + refusedUrl + ": Post \"" + refusedUrl +
           "\": dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused"},
      {"bad request", 400, nullptr, prefix + "post URL returned 400"},
      {"redirect", 302, nullptr, prefix + "post URL returned 302"},
      {"no content", 204, nullptr, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    TestHttpServer server(
        [&](const RecordedRequest&) { return TestHttpServer::reply(c.status.value_or(0), ""); });
    auto cl = client(c.status ? server.port() : refused);
    if (c.cwd) cl.cwd = c.cwd;
    defaultPostActionAck("k3x9q2", net::ActionKind::Approve, cl);
    std::string want = c.log;
    // Only the first "URL" is replaced, since each of these texts holds at most one.
    if (auto at = want.find("URL"); at != std::string::npos) {
      want.replace(at, 3, server.url("/api/app/review-ack"));
    }
    EXPECT_EQ(log, want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want})
        << c.name;
  }
}

TEST_F(DaemonCalls, LookupOrchestratorAnswers) {
  struct Case {
    const char* name;
    std::string reply;  // raw answer; empty: nothing listens
    TestHttpServer::AfterReply after;
    std::string kind, handle;
    std::string log;  // "URL" stands for the request's address
  };
  auto ok = [](const std::string& body) { return TestHttpServer::reply(200, body); };
  const auto close = TestHttpServer::AfterReply::Close;
  const std::string none =
      "orchestrator lookup: daemon has no orchestrator registered for slug app";
  // A missing, empty or null kind and handle all collapse into the same "no orchestrator" line,
  // while decode errors and a non-200 status each log their own text.
  const Case cases[] = {
      {"registered", ok(R"({"kind":"tmux","handle":"main","canDispatch":true})"), close, "tmux",
       "main", ""},
      {"cmux handle with colons", ok(R"({"kind":"cmux","handle":"workspace:7"})"), close, "cmux",
       "workspace:7", ""},
      {"none registered", ok(R"({"kind":"","handle":""})"), close, "", "", none},
      {"half a pane", ok(R"({"kind":"tmux"})"), close, "", "", none},
      {"null", ok("null"), close, "", "", none},
      {"not json", ok("<html>"), close, "", "",
       "orchestrator lookup: decode response from URL: parse error at line 1, column 1: syntax "
       "error while parsing value - invalid literal; last read: '<'"},
      {"wrong type", ok(R"({"kind":5,"handle":"main"})"), close, "", "",
       "orchestrator lookup: decode response from URL: \"kind\" is not a string"},
      {"array", ok("[]"), close, "", "",
       "orchestrator lookup: decode response from URL: want a JSON object, got array"},
      {"not found", TestHttpServer::reply(404, R"({"error":"unknown project"})"), close, "", "",
       "orchestrator lookup: GET URL returned 404"},
      {"stalled", "", TestHttpServer::AfterReply::HoldOpen, "", "",
       "orchestrator lookup: GET URL: Get \"URL\": context deadline exceeded (Client.Timeout "
       "exceeded while awaiting headers) (is the daemon running?)"},
  };
  for (const auto& c : cases) {
    log.clear();
    // c.after sets what the server does after replying; in the stalled case no headers arrive
    // before the client's timeout.
    TestHttpServer server([&](const RecordedRequest&) { return c.reply; }, c.after);
    auto cl = client(server.port());
    // 300 ms keeps the stalled case short while leaving the quick cases ample time.
    cl.timeout = milliseconds(300);
    if (c.after == TestHttpServer::AfterReply::HoldOpen) {
      // The slug lookup finds no daemon, so that the one connection the
      // stalling server takes is the orchestrator call's.
      cl.port = [port = server.port(), calls = 0]() mutable {
        return calls++ == 0 ? closedPort() : port;
      };
    }
    auto host = lookupOrchestrator(cl);
    EXPECT_EQ(host.kind, c.kind) << c.name;
    EXPECT_EQ(host.handle, c.handle) << c.name;
    std::string want = c.log;
    std::string url = server.url("/api/app/orchestrator");
    // Every "URL" is replaced, since the stalled text names the address twice.
    for (size_t at; (at = want.find("URL")) != std::string::npos;) want.replace(at, 3, url);
    EXPECT_EQ(log, want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want})
        << c.name;
    // Every case, failing or not, makes exactly one orchestrator GET besides the lookup.
    ASSERT_EQ(calls(server).size(), 1u) << c.name;
    EXPECT_EQ(calls(server)[0].method, "GET");
    EXPECT_EQ(calls(server)[0].target, "/api/app/orchestrator");
  }
}

// With a refused port the slug lookup falls back to the folder slug and only the GET fails; cwd
// and slug failures stop earlier. Each case logs exactly one line.
TEST_F(DaemonCalls, LookupOrchestratorWithoutAnAnswerGivesAnEmptyHost) {
  const int refused = closedPort();
  const std::string url = fmt::format("http://127.0.0.1:{}/api/app/orchestrator", refused);
  struct Case {
    const char* name;
    std::function<Result<std::string>()> cwd;
    std::string log;
  };
  const Case cases[] = {
      {"refused", nullptr,
       "orchestrator lookup: GET " + url + ": Get \"" + url + "\": dial tcp 127.0.0.1:" +
           std::to_string(refused) + ": connect: connection refused (is the daemon running?)"},
      {"lost cwd", lostCwd, "orchestrator lookup: resolve cwd: getwd: no such file or directory"},
      {"not a repository", [&]() -> Result<std::string> { return plain; },
       "orchestrator lookup: compute slug for " + plain + ": " + slugError()},
  };
  for (const auto& c : cases) {
    log.clear();
    auto cl = client(refused);
    if (c.cwd) cl.cwd = c.cwd;
    auto host = lookupOrchestrator(cl);
    EXPECT_TRUE(host.kind.empty() && host.handle.empty()) << c.name;
    EXPECT_EQ(log, std::vector<std::string>{c.log}) << c.name;
  }
}

TEST_F(DaemonCalls, ClaimListForTaskPostsTheRecordedList) {
  // The record has a list but a made-up worktree; claimListForTask reads only the list id.
  writeRecord("k3x9q2", "sprint-1");
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, "{}"); });
  claimListForTask("k3x9q2", client(server.port()));
  auto seen = calls(server);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/app/claim-list");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"listId":"sprint-1"})");
  EXPECT_EQ(log, std::vector<std::string>{});
}

TEST_F(DaemonCalls, ClaimListForTaskFailures) {
  writeRecord("k3x9q2", "sprint-1");
  writeRecord("nolist", "");
  // A task directory whose meta.json does not parse.
  home.write(".orvane/tasks/broken/meta.json", "{not json");
  // The record reader's own text, passed through.
  const std::string brokenError = core::readTaskMeta(home.path(), "broken").error().message();
  const int refused = closedPort();
  const std::string refusedUrl = fmt::format("http://127.0.0.1:{}/api/app/claim-list", refused);
  struct Case {
    const char* name;
    std::string task;
    std::optional<int> status;  // none: nothing listens
    std::function<Result<std::string>()> cwd;
    std::string log;  // "URL" stands for the request's address; empty: nothing logged
    bool posted;
  };
  // Failures before the request never post. An invalid id is rejected before any record is read,
  // and a lost cwd returns without a log line. Only the 409 case posts and then logs its status.
  const Case cases[] = {
      {"no record", "zzzzzz", 200, nullptr, "claim list: no list id for task zzzzzz: none recorded",
       false},
      {"record without list", "nolist", 200, nullptr,
       "claim list: no list id for task nolist: none recorded", false},
      {"undecodable record", "broken", 200, nullptr,
       "claim list: no list id for task broken: " + brokenError, false},
      {"path outside tasks", "../k3x9q2", 200, nullptr,
       "claim list: no list id for task ../k3x9q2: not a task id", false},
      {"empty id", "", 200, nullptr, "claim list: no list id for task : not a task id", false},
      {"lost cwd", "k3x9q2", 200, lostCwd, "", false},
      {"not a repository", "k3x9q2", 200, [&]() -> Result<std::string> { return plain; },
       "claim list: compute slug: " + slugError(), false},
      {"refused", "k3x9q2", std::nullopt, nullptr,
       "claim list: POST " + refusedUrl + ": Post \"" + refusedUrl + "\": dial tcp 127.0.0.1:" +
           std::to_string(refused) + ": connect: connection refused (is the daemon running?)",
       false},
      {"claimed elsewhere", "k3x9q2", 409, nullptr, "claim list: URL returned 409", true},
  };
  for (const auto& c : cases) {
    log.clear();
    TestHttpServer server([&](const RecordedRequest&) {
      // value_or(0) only matters for the refused case, which never reaches this server.
      return TestHttpServer::reply(c.status.value_or(0), R"({"ok":false})");
    });
    auto cl = client(c.status ? server.port() : refused);
    if (c.cwd) cl.cwd = c.cwd;
    claimListForTask(c.task, cl);
    std::string want = c.log;
    if (auto at = want.find("URL"); at != std::string::npos) {
      want.replace(at, 3, server.url("/api/app/claim-list"));
    }
    EXPECT_EQ(log, want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want})
        << c.name;
    // Counting posts shows that the 409 case sent its request and every other case stopped before
    // one.
    EXPECT_EQ(calls(server).size(), c.posted ? 1u : 0u) << c.name;
  }
}

TEST_F(DaemonCalls, ClaimListWithoutAHomeIsSilent) {
  TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, "{}"); });
  auto cl = client(server.port());
  // Without a home both calls return at their first step, before any slug lookup, so neither a
  // lookup nor a claim reaches the server.
  cl.home = []() -> Result<std::string> { return fail("$HOME is not defined"); };
  claimListForTask("k3x9q2", cl);
  reclaimListClaims(cl);
  EXPECT_EQ(calls(server).size(), 0u);
  EXPECT_EQ(log, std::vector<std::string>{});
}

TEST_F(DaemonCalls, PostClaimListReturnsErrors) {
  const int refused = closedPort();
  // The slug "my app" holds a space, escaped to %20 both in the target and in the dial error.
  const std::string refusedUrl =
      fmt::format("http://127.0.0.1:{}/api/my%20app/claim-list", refused);
  struct Case {
    std::optional<int> status;
    std::string error;  // empty: success
  };
  // Only 200 succeeds. 201 and 409 give "claim <status>", and a refused connection passes the
  // transport error through unchanged.
  const Case cases[] = {
      {200, ""},
      {409, "claim 409"},
      {201, "claim 201"},
      {std::nullopt, "Post \"" + refusedUrl + "\": dial tcp 127.0.0.1:" + std::to_string(refused) +
                         ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    TestHttpServer server(
        [&](const RecordedRequest&) { return TestHttpServer::reply(c.status.value_or(0), "{}"); });
    auto r = postClaimList("my app", "l1", client(c.status ? server.port() : refused));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Requests are checked only when a server listened; the body carries the list id under listId.
    if (c.status) {
      ASSERT_EQ(calls(server).size(), 1u);
      EXPECT_EQ(calls(server)[0].target, "/api/my%20app/claim-list");
      EXPECT_EQ(calls(server)[0].body, R"({"listId":"l1"})");
    }
  }
  // postClaimList returns its errors and logs nothing.
  EXPECT_EQ(log, std::vector<std::string>{});
}

// Three records of app share or split the lists alpha and beta; t4 names no list.
TEST_F(DaemonCalls, ReclaimClaimsEveryRecordedListOfThisProjectOnce) {
  writeRecord("t1", "alpha", app);
  writeRecord("t2", "beta", app);
  writeRecord("t3", "alpha", app);
  writeRecord("t4", "", app);
  // Another project's task, a worktree gone, one that only looks like ours.
  const std::string other = root.file("other");
  testing::sh("mkdir -p " + other);
  testing::initRepo(other);
  // o1 is a real worktree of another repository, so its gitdir's parent is that repository's
  // worktrees folder, not app's.
  writeRecord("o1", "gamma", other);
  // o2 keeps the default "/w", which has no .git file.
  writeRecord("o2", "delta");
  // fake/.git points into other's worktrees although fake is no worktree; the parent check rejects
  // it because that parent is other's .git/worktrees.
  root.write("fake/.git", "gitdir: " + root.file("other/.git/worktrees/x"));
  writeRecord("o3", "epsilon", "", root.file("fake"));
  // An unreadable record, a task directory without meta.json and a plain file under tasks are all
  // skipped.
  home.write(".orvane/tasks/t5/meta.json", "garbage");
  home.write(".orvane/tasks/t6/notes.txt", "no record here");
  home.write(".orvane/tasks/stray-file", "");
  // The daemon refusing one claim does not stop the others.
  TestHttpServer server([](const RecordedRequest& r) {
    // alpha is refused with 409, yet beta is still posted and alpha is not retried for t3.
    return TestHttpServer::reply(r.body.find("alpha") != std::string::npos ? 409 : 200, "{}");
  });
  reclaimListClaims(client(server.port()));
  auto seen = calls(server);
  // Two posts: alpha once, from t1, which comes first after sorting, and then beta. The log stays
  // empty because reclaim never logs.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/app/claim-list");
  EXPECT_EQ(seen[0].body, R"({"listId":"alpha"})");
  EXPECT_EQ(seen[1].body, R"({"listId":"beta"})");
  EXPECT_EQ(log, std::vector<std::string>{});
}

TEST_F(DaemonCalls, ReclaimStopsSilently) {
  struct Case {
    const char* name;
    bool records;
    std::function<Result<std::string>()> cwd;
  };
  const Case cases[] = {
      {"no task records", false, nullptr},
      {"lost cwd", true, lostCwd},
      {"not a repository", true, [&]() -> Result<std::string> { return plain; }},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps these records apart from the fixture's home.
    TempDir otherHome;
    // Without records the tasks directory is absent, so the directory iterator fails and reclaim
    // returns at once.
    if (c.records) {
      // This record has no worktree, but with a lost cwd or a non-repository cwd reclaim stops
      // before reading any record.
      ASSERT_TRUE(core::writeTaskMeta(otherHome.path(), {.taskID = "t1", .listID = "alpha"}));
    }
    TestHttpServer server([](const RecordedRequest&) { return TestHttpServer::reply(200, "{}"); });
    auto cl = client(server.port());
    cl.home = [&]() -> Result<std::string> { return otherHome.path(); };
    if (c.cwd) cl.cwd = c.cwd;
    reclaimListClaims(cl);
    EXPECT_EQ(calls(server).size(), 0u) << c.name;
  }
  EXPECT_EQ(log, std::vector<std::string>{});
}

// workingDir must report the same directory that getcwd gives in the test process.
TEST(WorkingDir, IsTheProcessDirectory) {
  char buf[PATH_MAX];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  auto dir = workingDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, buf);
}

}  // namespace
}  // namespace orvane::cli
