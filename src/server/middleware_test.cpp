// The layers every request passes before its route: the Host and Origin
// guard, the framing headers, CORS and the request log.
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "server/server.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using testing::LogLines;
using testing::makeRequest;
using testing::newLoggingServer;
using testing::newServer;
using testing::ProjectFixture;
using testing::Recorder;
using testing::route;

// Every OPTIONS answers 204 whatever its origin, but only an exact own origin (http, one of the
// three local names, port 7079) gets Allow-Origin, Allow-Methods and Vary; no port, another port,
// a longer port, https, a look-alike domain or an empty port gets none of them.
TEST(Middleware, CrossOriginHeadersOnlyForOwnOrigins) {
  ProjectFixture fx;
  auto s = newServer();
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  auto handler = s->handler();
  for (auto [origin, allowed] :
       std::vector<std::pair<std::string, bool>>{{"http://localhost:7079", true},
                                                 {"http://127.0.0.1:7079", true},
                                                 {"http://[::1]:7079", true},
                                                 {"http://localhost", false},
                                                 {"http://127.0.0.1:5173", false},
                                                 {"http://127.0.0.1:70790", false},
                                                 {"https://localhost:7079", false},
                                                 {"http://evil.example", false},
                                                 {"http://localhost.evil.example", false},
                                                 {"http://127.0.0.1:", false}}) {
    SCOPED_TRACE(origin);
    Recorder w;
    Request r = makeRequest("OPTIONS", "/api/p/dispatch");
    r.headers.set("Origin", origin);
    handler(w, r);
    EXPECT_EQ(w.status, 204);
    // Allow-Origin repeats the request's own origin rather than a wildcard, which is why Vary must
    // name Origin exactly when it is set.
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), allowed ? origin : "");
    EXPECT_EQ(w.headers.has("Access-Control-Allow-Methods"), allowed);
    EXPECT_EQ(w.headers.get("Vary"), allowed ? "Origin" : "");
  }
}

// The Host name is compared without regard to case ("LOCALHOST:7079" passes), and the port must be
// absent or exactly 7079; a shorter or zero-padded port, an empty Host, a look-alike name or a
// non-numeric port gets 403.
TEST(Middleware, ForeignHostsAndCrossOriginPostsAreRefused) {
  ProjectFixture fx;
  auto s = newServer();
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  auto handler = s->handler();
  for (auto [host, ok] :
       std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                 {"127.0.0.1:7079", true},
                                                 {"LOCALHOST:7079", true},
                                                 {"[::1]:7079", true},
                                                 {"[::1]", true},
                                                 // Not the port the request came in on.
                                                 {"localhost:7064", false},
                                                 {"127.0.0.1:707", false},
                                                 {"127.0.0.1:07079", false},
                                                 {"", false},
                                                 {"evil.example", false},
                                                 {"127.0.0.1.evil.example", false},
                                                 {"localhost:80x", false}}) {
    SCOPED_TRACE(host);
    Recorder w;
    // This route answers 200 to a request without browser headers, so any other status here can
    // only come from the Host check.
    Request r = makeRequest("GET", "/api/p/orchestrator");
    r.headers.set("Host", host);
    handler(w, r);
    EXPECT_EQ(w.status, ok ? 200 : 403);
  }
  // A POST with a foreign Origin is stopped before the clean route runs, with this exact
  // plain-text body.
  auto post = route(*s, "POST", "/api/p/clean", "", "http://evil.example");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, "403 forbidden: cross-origin request refused\n");
}

// What a web page in the developer's browser can send, and what it gets.
TEST(Middleware, BrowserRequestsFromOtherSitesAreRefused) {
  ProjectFixture fx;
  auto s = newServer();
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  auto handler = s->handler();
  // Empty origin or fetchSite strings set no header, so a case with both empty looks like a
  // program's request. A 403 comes from the guard; 200 or 400 means the request reached its route:
  // the board's approve click without a body is rejected by the route itself with 400.
  struct Case {
    std::string what, method, target, origin, fetchSite;
    int status;
  } cases[] = {
      {"a no-cors poll of the queue", "GET", "/api/p/actions", "", "cross-site", 403},
      {"our own board cannot lease either", "GET", "/api/p/actions", "", "same-origin", 403},
      {"nor acknowledge", "POST", "/api/p/ack", "http://127.0.0.1:7079", "same-origin", 403},
      {"a page of a local dev server", "POST", "/api/p/approve", "http://localhost:3000", "", 403},
      {"a same-site page without Origin", "POST", "/api/p/discard", "", "same-site", 403},
      {"a cross-site read of the snapshot", "GET", "/api/p/tasks", "http://evil.example", "", 403},
      {"a cross-site registration", "POST", "/api/register", "http://evil.example", "", 403},
      {"a page of the daemon's other half of localhost", "GET", "/api/p/tasks", "http://[::1]:7080",
       "", 403},
      {"our own board reads", "GET", "/api/p/tasks", "", "same-origin", 200},
      {"our own board clicks", "POST", "/api/p/approve", "http://localhost:7079", "same-origin",
       400},
      {"the router asks for its pane", "GET", "/api/p/orchestrator", "", "", 200},
      {"a user's typed address", "GET", "/p/", "", "none", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder w;
    Request r = makeRequest(c.method, c.target);
    if (!c.origin.empty()) r.headers.set("Origin", c.origin);
    if (!c.fetchSite.empty()) r.headers.set("Sec-Fetch-Site", c.fetchSite);
    handler(w, r);
    EXPECT_EQ(w.status, c.status);
  }
  // None of the refused polls leased anything or kept the router alive.
  auto p = s->project("p");
  // The refused GETs of /api/p/actions would each have been a router poll; routerAlive still being
  // false shows none of them reached the queue.
  EXPECT_FALSE(s->routerAlive(*p));
}

// Pages of the board's own origin may read and click, but never rewire a
// project: registering one refreshes its orchestrator, which would point
// the router at any pane. Each refusal says why and is logged.
TEST(Middleware, OnlyProgramsRegisterUnregisterAndClaimLists) {
  // Each case adds one browser mark to a POST (an own-board Origin, Sec-Fetch-Mode, Sec-Fetch-Site
  // or Sec-Fetch-Dest); any single one is enough to refuse these program-only endpoints, even from
  // the daemon's own origin.
  ProjectFixture fx;
  LogLines log;
  auto s = newLoggingServer(log);
  auto& lines = log.lines;  // the handler runs on this thread
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  auto handler = s->handler();
  struct Case {
    std::string target, header, value, reason;
  } cases[] = {
      {"/api/register", "Origin", "http://127.0.0.1:7079",
       "registering a project is for orvane's commands only"},
      {"/api/register", "Sec-Fetch-Mode", "cors",
       "registering a project is for orvane's commands only"},
      {"/api/unregister", "Origin", "http://localhost:7079",
       "unregistering a project is for orvane's commands only"},
      {"/api/p/claim-list", "Sec-Fetch-Site", "same-origin",
       "claiming a list is for orvane's commands only"},
      {"/api/p/ack", "Sec-Fetch-Dest", "empty", "the action queue is for the router only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.header);
    lines.clear();
    Recorder w;
    // The body names a list, so a claim-list that slipped through would create project "l2bbbb",
    // which is checked for at the end.
    Request r = makeRequest("POST", c.target, R"({"listId":"l2bbbb"})");
    r.headers.set(c.header, c.value);
    handler(w, r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "403 forbidden: " + c.reason + "\n");
    // Each refusal writes exactly one line: method, path and the Host makeRequest supplies by
    // default at the start, then the status and the same reason the body gave at the end.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format(
        "level=warn component=server event=refused method=POST path={} host=\"127.0.0.1:7079\"",
        c.target)))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("status=403 reason=" + c.reason)) << lines[0];
  }
  // A page repeating its attempt cannot fill the log: one line a second.
  lines.clear();
  // Fifty refusals sent one after another leave a single line behind, because refusals are logged
  // at most once a second.
  for (int i = 0; i < 50; ++i) {
    Recorder w;
    Request r = makeRequest("GET", "/api/p/tasks");
    r.headers.set("Origin", "http://evil.example");
    handler(w, r);
    EXPECT_EQ(w.status, 403);
  }
  EXPECT_EQ(lines.size(), 1u);
  // No project "l2bbbb" exists, so none of the refused claim-list posts made its claim; the same
  // POST without browser headers then gets 200.
  EXPECT_EQ(s->project("l2bbbb"), nullptr);  // the claim was not made
  // The same claim from a program goes through.
  EXPECT_EQ(route(*s, "POST", "/api/p/claim-list", R"({"listId":"l2bbbb"})").status, 200);
}

// No page of another site can show the board in a frame: every response
// says so, whatever route it comes from, refusals included.
TEST(Middleware, EveryResponseForbidsFraming) {
  // The server gets an in-memory board tree and a temporary images directory so that board pages,
  // assets and images are all served. Every row must carry both X-Frame-Options DENY and a CSP
  // with frame-ancestors 'none', including the 404 and the 403 for a foreign Host.
  ProjectFixture fx;
  MapTree board({{"index.html", "<html>board</html>"}, {"assets/app.js", "js()"}});
  testing::TempDir images;
  images.write("pic.png", "png");
  ServerDeps deps;
  deps.boardFS = &board;
  deps.imagesDir = images.path();
  auto s = std::move(*Server::create(std::move(deps)));
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  ASSERT_TRUE(s->registerProject(fx.scope("q")));
  auto handler = s->handler();
  for (auto [method, target, host, status] :
       std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"GET", "/p/", "127.0.0.1:7079", 200},
           {"GET", "/", "127.0.0.1:7079", 200},
           {"GET", "/nowhere/", "127.0.0.1:7079", 404},
           {"GET", "/api/p/tasks", "127.0.0.1:7079", 200},
           {"GET", "/assets/app.js", "127.0.0.1:7079", 200},
           {"GET", "/images/pic.png", "127.0.0.1:7079", 200},
           {"GET", "/p/", "evil.example", 403}}) {
    SCOPED_TRACE(target + " " + host);
    Recorder w;
    Request r = makeRequest(method, target);
    r.headers.set("Host", host);
    handler(w, r);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY");
    // Only the frame-ancestors directive has to be present; the policy may hold other directives
    // as well.
    EXPECT_NE(w.headers.get("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos)
        << w.headers.get("Content-Security-Policy");
  }
}

TEST(Middleware, RequestLogSkipsPollsAndNamesTheTask) {
  ProjectFixture fx;
  LogLines log;
  auto s = newLoggingServer(log);
  auto& lines = log.lines;  // the handler runs on this thread
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  lines.clear();
  // Both polls succeed, and successful polls are not logged, so the log stays empty.
  route(*s, "GET", "/api/p/actions");
  route(*s, "GET", "/api/p/orchestrator");
  EXPECT_TRUE(lines.empty());
  // A poll of an unknown slug fails with 404, so it is logged, with the slug and endpoint taken
  // from the path.
  route(*s, "GET", "/api/zz/actions");
  route(*s, "POST", "/api/p/dispatch", R"({"taskId":"abc123","agentId":"fake"})");
  route(*s, "POST", "/api/p/approve?taskId=q1", "");
  // 5000 spaces in front of the JSON push the body past what sniffTaskID reads, so the line names
  // no task even though the body has one.
  route(*s, "POST", "/api/p/dispatch", std::string(5000, ' ') + R"({"taskId":"abc123"})");
  route(*s, "GET", "/assets/x.js");
  // Four lines: the failed poll, the two dispatches and the approve; the approve's task comes from
  // the query string, and the asset request is not an API call, so it logs nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(
      "level=info component=server event=request method=GET path=/api/zz/actions slug=zz "
      "endpoint=actions task= status=404 ms="))
      << lines[0];
  EXPECT_NE(lines[1].find("endpoint=dispatch task=abc123 status=409"), std::string::npos);
  EXPECT_NE(lines[2].find("endpoint=approve task=q1 status=400"), std::string::npos);
  EXPECT_NE(lines[3].find("endpoint=dispatch task= status=400"), std::string::npos);
}

}  // namespace
}  // namespace orvane::server
