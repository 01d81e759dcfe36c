#include "server/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "net/http_client.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using testing::makeRequest;
using testing::ProjectFixture;
using testing::Recorder;

struct Routed {
  int status;
  std::string body;
  std::string contentType;
};

Routed route(Server& s, const std::string& method, const std::string& target,
             const std::string& body = {}, const std::string& origin = {}) {
  auto handler = s.handler();
  Recorder w;
  Request r = makeRequest(method, target, body);
  if (!origin.empty()) r.headers.set("Origin", origin);
  handler(w, r);
  return {w.status, w.body, w.headers.get("Content-Type")};
}

std::unique_ptr<Server> newServer(const FileTree* board = nullptr) {
  ServerDeps deps;
  deps.boardFS = board;
  return std::move(*Server::create(std::move(deps)));
}

// A server whose log lines the test reads (written from request threads).
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
};
std::unique_ptr<Server> newLoggingServer(LogLines& log) {
  ServerDeps deps;
  deps.logger = [&log](std::string_view l) {
    std::lock_guard lock(log.mu);
    log.lines.emplace_back(l);
  };
  return std::move(*Server::create(std::move(deps)));
}

TEST(Routes, TableOfMethodsPathsAndReplies) {
  ProjectFixture fx;
  MapTree board({{"index.html", "<html>board</html>"}, {"assets/app.js", "js()"}});
  auto s = newServer(&board);
  ASSERT_EQ(*s->registerProject(fx.scope("p")), "p");
  ASSERT_TRUE(s->claimList("p", "l1aaaa"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // expected body, or a prefix when it ends with "*"
  } cases[] = {
      {"GET", "/api/p/dispatch", 405, "method not allowed\n"},
      {"HEAD", "/api/p/tasks", 405, "method not allowed\n"},
      {"GET", "/api/p/unknown", 404, "404 page not found\n"},
      {"GET", "/api/nope/tasks", 404, R"({"error":"Project \"nope\" not found","ok":false})"},
      {"GET", "/api/p/tasks/", 200, "{\"lists\":*"},
      {"GET", "/api/l1aaaa/tasks", 200, "{\"lists\":*"},
      {"POST", "/api/p/dispatch", 400, R"({"error":"request body is empty","ok":false})"},
      {"GET", "/p", 200, "<html>board</html>"},
      {"GET", "/p/", 200, "<html>board</html>"},
      {"GET", "/other/", 404, "404 page not found\n"},
      {"GET", "/assets/app.js", 200, "js()"},
      {"GET", "/assets/missing.js", 404, "404 page not found\n"},
      {"GET", "/assets/../index.html", 404, "404 page not found\n"},
      {"POST", "/p/", 404, "404 page not found\n"},
      {"OPTIONS", "/anything", 204, ""},
      {"GET", "/images/a%2Fb.png", 404, "404 page not found\n"},
      {"GET", "/images/notes.txt", 415, "unsupported media type\n"},
      {"GET", "/images/..", 404, "404 page not found\n"},
      {"GET", "/images/missing.png", 404, "404 page not found\n"},
      {"GET", "/", 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = route(*s, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    if (c.body.ends_with("*")) {
      EXPECT_TRUE(got.body.starts_with(c.body.substr(0, c.body.size() - 1))) << got.body;
    } else {
      EXPECT_EQ(got.body, c.body);
    }
  }
  s->unregisterProject("p");
  EXPECT_EQ(route(*s, "GET", "/api/l1aaaa/tasks").body,
            R"({"error":"Project \"l1aaaa\" not found","ok":false})");
}

TEST(Routes, ProjectIndexListsSlugsSortedOrRedirectsToTheOnlyOne) {
  ProjectFixture fx;
  auto s = newServer();
  EXPECT_EQ(route(*s, "GET", "/").body,
            "<!doctype html><html><body><h1>orvane Projects</h1><ul></ul></body></html>");
  ASSERT_TRUE(s->registerProject(fx.scope("zeta")));
  auto handler = s->handler();
  Recorder w;
  Request r = makeRequest("GET", "/");
  handler(w, r);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.get("Location"), "/zeta/");
  ASSERT_TRUE(s->registerProject(fx.scope("alpha")));
  auto page = route(*s, "GET", "/");
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(
      page.body,
      "<!doctype html><html><body><h1>orvane Projects</h1><ul><li><a "
      "href=\"/alpha/\">alpha</a></li><li><a href=\"/zeta/\">zeta</a></li></ul></body></html>");
}

TEST(Routes, BoardPageNeedsAnIndexInTheTree) {
  ProjectFixture fx;
  MapTree empty(std::map<std::string, std::string, std::less<>>{{"assets/x.css", "x"}});
  auto s = newServer(&empty);
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  auto got = route(*s, "GET", "/p/");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "board missing\n");
}

TEST(Routes, ImagesAreServedFromTheImagesDirectoryOnly) {
  ProjectFixture fx;
  fx.home.write("images/pic.PNG", "PNGDATA");
  fx.home.write("secret.png", "nope");
  ServerDeps deps;
  deps.imagesDir = fx.home.path() + "/images";
  auto s = std::move(*Server::create(std::move(deps)));
  auto handler = s->handler();
  Recorder w;
  Request r = makeRequest("GET", "/images/pic.PNG");
  handler(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "PNGDATA");
  EXPECT_EQ(w.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(w.headers.get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(route(*s, "GET", "/images/..%2Fsecret.png").status, 404);
  EXPECT_EQ(route(*s, "GET", "/images/%2e%2e%2fsecret.png").status, 404);
}

TEST(Registration, SlugsAreDerivedSuffixedAndReserved) {
  ProjectFixture fx;
  auto s = newServer();
  auto scopeAt = [&](const std::string& cwd, const std::string& slug = "") {
    auto sc = fx.scope(slug);
    sc.cwd = cwd;
    return sc;
  };
  EXPECT_EQ(*s->registerProject(scopeAt("/x/notes")), "notes");
  EXPECT_EQ(*s->registerProject(scopeAt("/y/notes")), "notes-2");
  EXPECT_EQ(*s->registerProject(scopeAt("/z/notes/")), "notes-3");
  EXPECT_EQ(*s->registerProject(scopeAt("/w/my project!")), "my-project-");
  EXPECT_EQ(*s->registerProject(scopeAt("/w/caf\xc3\xa9")), "caf-");
  EXPECT_EQ(s->registerProject(scopeAt("/w/api")).error().message(),
            "RegisterProject: slug \"api\" is reserved");
  EXPECT_EQ(s->registerProject(scopeAt("/w/x", "assets")).error().message(),
            "RegisterProject: slug \"assets\" is reserved");
  EXPECT_EQ(*s->registerProject(scopeAt("/w/x", "given")), "given");
  EXPECT_EQ(s->registerProject(scopeAt("/w/y", "given")).error().message(),
            "RegisterProject: slug \"given\" already registered");
  auto noCwd = fx.scope();
  noCwd.cwd.clear();
  EXPECT_EQ(s->registerProject(noCwd).error().message(), "RegisterProject: Cwd is required");
  auto noCore = fx.scope();
  noCore.core.reset();
  EXPECT_EQ(s->registerProject(noCore).error().message(), "RegisterProject: Core is required");
  EXPECT_TRUE(s->hasProject("notes-2"));
  EXPECT_FALSE(s->hasProject("nope"));
}

TEST(Registration, RacingDerivedSlugsStayDistinct) {
  ProjectFixture fx;
  auto s = newServer();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *s->registerProject(fx.scope()); });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(s->projectSlugs().size(), got.size());
}

TEST(Registration, OrchestratorAndListClaims) {
  ProjectFixture fx;
  auto s = newServer();
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  ASSERT_TRUE(s->registerProject(fx.scope("q")));
  EXPECT_EQ(s->setOrchestrator("nope", "tmux", "main").error().message(),
            "set orchestrator: slug \"nope\" is not registered");
  EXPECT_TRUE(s->setOrchestrator("nope", "", "main"));  // half a host changes nothing
  ASSERT_TRUE(s->setOrchestrator("p", "tmux", "main:1.0"));
  auto p = s->project("p");
  EXPECT_EQ(p->orchestrator().str(), "tmux:main:1.0");
  EXPECT_TRUE(s->routerAlive(*p));  // a new orchestrator counts as a router sign of life

  EXPECT_EQ(s->claimList("p", "").error().message(), "claim list: listID is required");
  EXPECT_EQ(s->claimList("nope", "l1").error().message(),
            "claim list: slug \"nope\" is not registered");
  ASSERT_TRUE(s->claimList("p", "l1"));
  ASSERT_TRUE(s->claimList("q", "l1"));  // the last claim wins
  EXPECT_EQ(s->project("l1")->scope.slug, "q");
  EXPECT_FALSE(s->isListOwnedByProject(*p, "l1"));
  EXPECT_TRUE(s->isListOwnedByProject(*p, "unclaimed"));
  EXPECT_TRUE(s->isListOwnedByProject(*p, ""));
  EXPECT_FALSE(s->hasProject("l1"));  // aliases are not projects
}

// Two checkouts with the same folder name: neither takes the other's slug,
// orchestrator or router over.
TEST(Projects, AnotherRepositoryUnderTheSameSlugGetsItsOwn) {
  ProjectFixture a, b;
  auto s = newServer();
  ASSERT_EQ(*s->registerProject(a.scope("app")), "app");
  ASSERT_EQ(*s->registerProject(b.scope("app")), "app-2");
  auto again = s->registerProject(b.scope("app"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "RegisterProject: slug \"app-2\" already registered");
  EXPECT_EQ(s->registerProject(a.scope("app")).error().message(),
            "RegisterProject: slug \"app\" already registered");
  EXPECT_EQ(s->slugOfRepo("app", b.repo), "app-2");
  EXPECT_EQ(s->slugOfRepo("app", a.repo), "app");
  EXPECT_EQ(s->slugOfRepo("ap", a.repo), std::nullopt);
  EXPECT_EQ(s->project("app")->scope.mainRepo, a.repo);
  // Commands ask which slug holds their repository.
  auto held = [&](const std::string& repo, const std::string& name) {
    return route(*s, "GET",
                 "/api/projects?mainRepo=" + net::escapePathSegment(repo) + "&name=" + name);
  };
  EXPECT_EQ(held(b.repo, "app").body, R"({"ok":true,"slug":"app-2"})");
  EXPECT_EQ(held(a.repo, "app").body, R"({"ok":true,"slug":"app"})");
  EXPECT_EQ(held(b.repo, "").body, R"({"ok":true,"slug":"app-2"})");
  auto unknown = held("/no/such/repo", "app");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no project registered for \"/no/such/repo\"","ok":false})");
  EXPECT_EQ(route(*s, "GET", "/api/projects").status, 400);
  EXPECT_TRUE(s->unregisterProject("app-2"));
  EXPECT_FALSE(s->unregisterProject("app-2"));
}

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
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), allowed ? origin : "");
    EXPECT_EQ(w.headers.has("Access-Control-Allow-Methods"), allowed);
    EXPECT_EQ(w.headers.get("Vary"), allowed ? "Origin" : "");
  }
}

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
    Request r = makeRequest("GET", "/api/p/orchestrator");
    r.headers.set("Host", host);
    handler(w, r);
    EXPECT_EQ(w.status, ok ? 200 : 403);
  }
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
  EXPECT_FALSE(s->routerAlive(*p));
}

// Pages of the board's own origin may read and click, but never rewire a
// project: registering one refreshes its orchestrator, which would point
// the router at any pane. Each refusal says why and is logged.
TEST(Middleware, OnlyProgramsRegisterUnregisterAndClaimLists) {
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
    Request r = makeRequest("POST", c.target, R"({"listId":"l2bbbb"})");
    r.headers.set(c.header, c.value);
    handler(w, r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "403 forbidden: " + c.reason + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format(
        "level=warn component=server event=refused method=POST path={} host=\"127.0.0.1:7079\"",
        c.target)))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("status=403 reason=" + c.reason)) << lines[0];
  }
  // A page repeating its attempt cannot fill the log: one line a second.
  lines.clear();
  for (int i = 0; i < 50; ++i) {
    Recorder w;
    Request r = makeRequest("GET", "/api/p/tasks");
    r.headers.set("Origin", "http://evil.example");
    handler(w, r);
    EXPECT_EQ(w.status, 403);
  }
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(s->project("l2bbbb"), nullptr);  // the claim was not made
  // The same claim from a program goes through.
  EXPECT_EQ(route(*s, "POST", "/api/p/claim-list", R"({"listId":"l2bbbb"})").status, 200);
}

// No page of another site can show the board in a frame: every response
// says so, whatever route it comes from, refusals included.
TEST(Middleware, EveryResponseForbidsFraming) {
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
  route(*s, "GET", "/api/p/actions");
  route(*s, "GET", "/api/p/orchestrator");
  EXPECT_TRUE(lines.empty());
  route(*s, "GET", "/api/zz/actions");
  route(*s, "POST", "/api/p/dispatch", R"({"taskId":"abc123","agentId":"fake"})");
  route(*s, "POST", "/api/p/approve?taskId=q1", "");
  route(*s, "POST", "/api/p/dispatch", std::string(5000, ' ') + R"({"taskId":"abc123"})");
  route(*s, "GET", "/assets/x.js");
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
