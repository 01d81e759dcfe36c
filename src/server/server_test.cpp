/*
 * Exercises the board server through its request handler and registration API, using helpers from
 * the test board server: route() sends one request and gives back its status, body and content
 * type, and ProjectFixture supplies project scopes with their repository and home directory. A
 * table pins the routes, their method checks and their error replies. Later tests cover the
 * project index, the board page, image serving, slug derivation and reservation, concurrent
 * registration, orchestrator and list claims, and two repositories sharing a folder name. Each
 * test builds its own server, so no state carries over between tests.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "net/http_client.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using testing::makeRequest;
using testing::newServer;
using testing::ProjectFixture;
using testing::Recorder;
using testing::route;

// The whole table runs against one server that has project "p" and list "l1aaaa", which p has
// claimed. The list id therefore reaches p's API as well as the slug does.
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
    // For "{\"lists\":*" the star is stripped and only the prefix {"lists": is compared, so the
    // tasks in the snapshot are not pinned.
    if (c.body.ends_with("*")) {
      EXPECT_TRUE(got.body.starts_with(c.body.substr(0, c.body.size() - 1))) << got.body;
    } else {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // Unregistering p drops its list claim too: the same request that succeeded in the table now
  // reports the list id as an unknown project.
  s->unregisterProject("p");
  EXPECT_EQ(route(*s, "GET", "/api/l1aaaa/tasks").body,
            R"({"error":"Project \"l1aaaa\" not found","ok":false})");
}

// With no projects the index is an empty list. With exactly one, it redirects to that project's
// board. With more, it lists them sorted by slug, so alpha comes before zeta even though zeta was
// registered first.
TEST(Routes, ProjectIndexListsSlugsSortedOrRedirectsToTheOnlyOne) {
  ProjectFixture fx;
  auto s = newServer();
  EXPECT_EQ(route(*s, "GET", "/").body,
            "<!doctype html><html><body><h1>orvane Projects</h1><ul></ul></body></html>");
  ASSERT_TRUE(s->registerProject(fx.scope("zeta")));
  // Going through handler() with a Recorder exposes the response headers, which the redirect check
  // needs.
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

// A tree with assets but no index.html still lets the project register. The board page then
// answers 500 "board missing", not the 404 used for unknown paths.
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
  // Built with create() directly, so that imagesDir can point into the fixture's home.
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

// A derived slug is the last component of cwd, ignoring a trailing slash, so /z/notes/ yields
// notes-3 after notes and notes-2. Characters outside the slug alphabet become "-": "my project!"
// gives "my-project-", and the two UTF-8 bytes of é end up as a single "-" in "caf-".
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
  // "api" and "assets" are refused whether they come from cwd or are given explicitly; both are
  // also path prefixes the route table serves.
  EXPECT_EQ(s->registerProject(scopeAt("/w/api")).error().message(),
            "RegisterProject: slug \"api\" is reserved");
  EXPECT_EQ(s->registerProject(scopeAt("/w/x", "assets")).error().message(),
            "RegisterProject: slug \"assets\" is reserved");
  EXPECT_EQ(*s->registerProject(scopeAt("/w/x", "given")), "given");
  // Both scopes come from one fixture and so share mainRepo. A given slug already held by the same
  // repository is an error here, not suffixed as it is for a different repository below.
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

// Eight threads register derived slugs at once. After sorting, std::unique finding no adjacent
// duplicates shows every slug is distinct. The slug count then shows that no registration was
// lost.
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
  // An unknown slug is an error only when both kind and handle are given.
  EXPECT_EQ(s->setOrchestrator("nope", "tmux", "main").error().message(),
            "set orchestrator: slug \"nope\" is not registered");
  EXPECT_TRUE(s->setOrchestrator("nope", "", "main"));  // half a host changes nothing
  ASSERT_TRUE(s->setOrchestrator("p", "tmux", "main:1.0"));
  auto p = s->project("p");
  EXPECT_EQ(p->orchestrator().str(), "tmux:main:1.0");
  EXPECT_TRUE(s->routerAlive(*p));  // a new orchestrator counts as a router sign of life

  // A list claim moves: q's claim takes l1 from p, so l1 now resolves to q and p no longer owns
  // it. A list nobody claimed, or an empty id, counts as owned by any project.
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
  // a and b are separate fixtures with different repositories, so b asking for "app" gets "app-2".
  // Registering either repository again fails, and the error names the slug that repository
  // already holds.
  ASSERT_EQ(*s->registerProject(a.scope("app")), "app");
  ASSERT_EQ(*s->registerProject(b.scope("app")), "app-2");
  auto again = s->registerProject(b.scope("app"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "RegisterProject: slug \"app-2\" already registered");
  EXPECT_EQ(s->registerProject(a.scope("app")).error().message(),
            "RegisterProject: slug \"app\" already registered");
  EXPECT_EQ(s->slugOfRepo("app", b.repo), "app-2");
  EXPECT_EQ(s->slugOfRepo("app", a.repo), "app");
  // slugOfRepo matches only the exact name or its "-N" forms, so "ap" finds nothing even though it
  // is a prefix of "app".
  EXPECT_EQ(s->slugOfRepo("ap", a.repo), std::nullopt);
  EXPECT_EQ(s->project("app")->scope.mainRepo, a.repo);
  // Commands ask which slug holds their repository.
  auto held = [&](const std::string& repo, const std::string& name) {
    // The repository path is escaped as one path segment so its slashes survive in the query. An
    // empty name still finds b's only slug, an unknown repository gives a 404 JSON error, and
    // omitting both parameters gives 400.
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
  // Only the first of two unregister calls reports the removal.
  EXPECT_TRUE(s->unregisterProject("app-2"));
  EXPECT_FALSE(s->unregisterProject("app-2"));
}
}  // namespace
}  // namespace orvane::server
