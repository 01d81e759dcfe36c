#include "server/backlog_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/server.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using testing::ProjectFixture;

// Returns the snapshot text, or "ERROR " plus the message, so a failed build shows up in the
// EXPECT_EQ diff instead of aborting.
std::string tasksJSON(Server& s, const std::string& slug) {
  auto state = s.project(slug);
  auto json = s.buildTasksJSON(*state);
  return json ? **json : "ERROR " + json.error().message();
}

TEST(Snapshot, KeyOrderAndPresence) {
  ProjectFixture fx;
  auto s = std::move(*Server::create());
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  // The exact string fixes member order. agent and branch appear only on bb2222, which has them,
  // and canDispatch is false because no orchestrator is registered.
  EXPECT_EQ(
      tasksJSON(*s, "p"),
      R"({"lists":[{"id":"l1aaaa","name":"Backend","tasks":[)"
      R"({"id":"aa1111","title":"Fix login","description":"Users are logged out.","status":"todo","list":"Backend","priority":"low","tags":[],"rawLine":"- [ ] Fix login \u003c!-- id:aa1111 --\u003e","lineNumber":9},)"
      R"({"id":"bb2222","title":"Add greeting","description":"","status":"review","list":"Backend","priority":"low","agent":"fake","branch":"task/bb2222-add-greeting","tags":[],"rawLine":"- [?] Add greeting \u003c!-- id:bb2222 agent:fake branch:task/bb2222-add-greeting --\u003e","lineNumber":11}]},)"
      R"({"id":"l2bbbb","name":"Empty","tasks":[]}],)"
      R"("agents":[{"id":"fake","label":"Fake","command":"echo {promptFile}"}],)"
      R"("completedCount":0,"totalCount":2,"runner":"tmux","filename":"TODO.md","branch":"main","canDispatch":false})");
}

TEST(Snapshot, EmptyBacklogLocalFileAndNoRepository) {
  // A backlog with no list headings gives empty arrays and zero counts, and the runner member is
  // left out.
  ProjectFixture fx("no lists here\n");
  auto s = std::move(*Server::create());
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  EXPECT_EQ(
      tasksJSON(*s, "p"),
      R"({"lists":[],"agents":[],"completedCount":0,"totalCount":0,"filename":"TODO.md","branch":"main","canDispatch":false})");

  fx.root.write("proj/TODO.local.md", "### Mine\n- [x] Done thing <!-- id:cc3333 -->\n");
  auto local = tasksJSON(*s, "p");
  EXPECT_NE(local.find(R"("completedCount":1,"totalCount":1,"filename":"TODO.local.md")"),
            std::string::npos)
      << local;

  orvane::testing::sh("rm -rf .git", fx.repo);
  // Without .git/HEAD the ref key is never cacheable, so git is asked again. The missing branch
  // drops the member instead of sending "".
  EXPECT_EQ(tasksJSON(*s, "p").find("\"branch\""), std::string::npos);
}

TEST(Snapshot, ShowsCanDispatchOnlyWithALiveRouter) {
  ProjectFixture fx;
  ServerDeps deps;
  deps.routerAliveWindow = std::chrono::milliseconds(100);
  auto s = std::move(*Server::create(std::move(deps)));
  ASSERT_TRUE(s->registerProject(fx.scope("p", {"tmux", "main:1.0"})));
  EXPECT_TRUE(tasksJSON(*s, "p").ends_with(R"("canDispatch":true})"));
  // 150ms is past the 100ms window, so canDispatch turns false with no other change.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(tasksJSON(*s, "p").ends_with(R"("canDispatch":false})"));
}

TEST(Snapshot, BrokenBacklogIsAnError) {
  ProjectFixture fx;
  auto s = std::move(*Server::create());
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  orvane::testing::sh("rm TODO.md", fx.repo);
  auto json = s->buildTasksJSON(*s->project("p"));
  ASSERT_FALSE(json);
  // The parser's own error message comes through unchanged.
  EXPECT_NE(json.error().message().find("no such file or directory"), std::string::npos);
}

// The cache must never answer an edit with the board from before it, even
// for same-size edits in quick succession, and must reuse a parse while the
// file stays untouched.
TEST(BacklogCacheTest, AnEditIsNeverAnsweredWithAStaleBoard) {
  ProjectFixture fx;
  BacklogCache cache;
  // The tasks route keeps its encoded reply with the parse: it must follow
  // every edit too.
  auto s = std::move(*Server::create());
  ASSERT_TRUE(s->registerProject(fx.scope("p")));
  // The route keeps its own encoded reply, so it is checked alongside the cache on every edit.
  auto route = [&] { return testing::call(*s, "GET", "/api/p/tasks").second; };
  auto line = [](char box) {
    return std::string("### L <!-- id:l1aaaa -->\n- [") + box + "] T <!-- id:aa1111 -->\n";
  };
  const char boxes[] = {' ', '~', '?', 'x'};
  // Every edit has the same length, and edits follow each other within 50ms. Size alone cannot
  // tell them apart, and such recently modified files are read as Changing, so they are parsed
  // again.
  for (int i = 0; i < 40; ++i) {
    char box = boxes[i % 4];
    fx.writeBacklog(line(box));
    auto parsed = cache.load(fx.repo);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)->file.lists[0].tasks[0].rawLine,
              std::string("- [") + box + "] T <!-- id:aa1111 -->")
        << i;
    EXPECT_NE(route().find(std::string(R"("rawLine":"- [)") + box + "] T "), std::string::npos)
        << i;
  }
  // 80ms is past the 50ms racy margin, so the next load sees the file as Settled and caches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto first = cache.load(fx.repo);
  auto again = cache.load(fx.repo);
  EXPECT_EQ(first->get(), again->get());  // untouched: the same parse
  // i = 39 picks boxes[3] = 'x', so this writes the same bytes again. The new modification time
  // alone still forces a fresh parse.
  fx.writeBacklog(line('x'));
  auto edited = cache.load(fx.repo);
  EXPECT_NE(edited->get(), first->get());
  EXPECT_EQ((*edited)->file.completedCount, 1);
}

// Over real HTTP the cached reply goes out whole, on every request of a
// kept-alive connection.
TEST(Snapshot, TheTasksRouteSendsTheCachedReplyWhole) {
  std::string backlog = "### L <!-- id:l1aaaa -->\n";
  // {0:05d} pads the index to five digits (a00000 to a00299), and 300 tasks push the reply past 32
  // KiB.
  for (int i = 0; i < 300; ++i) backlog += fmt::format("- [ ] Task {0} <!-- id:a{0:05d} -->\n", i);
  ProjectFixture fx(backlog);
  testing::LiveServer live;
  ASSERT_TRUE(live.board->registerProject(fx.scope("p")));
  const std::string want = tasksJSON(*live.board, "p");
  ASSERT_GT(want.size(), 32u << 10);
  testing::RawClient c(live.port);
  // Both requests use one kept-alive connection. from marks where each reply begins in the
  // client's growing buffer.
  for (int i = 0; i < 2; ++i) {
    size_t from = c.received().size();
    ASSERT_TRUE(c.get("/api/p/tasks"));
    ASSERT_TRUE(c.readUntil("\"canDispatch\":false}", std::chrono::seconds(5), from));
    std::string reply = c.received().substr(from);
    // Content-Length must equal the snapshot size and the body must be exactly the snapshot, so no
    // part of the cached reply is cut off.
    EXPECT_NE(reply.find(fmt::format("Content-Length: {}\r\n", want.size())), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + want));
  }
}

TEST(BacklogCacheTest, BranchFollowsCheckouts) {
  ProjectFixture fx;
  BacklogCache cache;
  testing::TempDir unborn;
  orvane::testing::sh("git init -q -b trunk .", unborn.path());
  // The sleep lets the fresh repository's files settle, so the second "" answer below can come
  // from the cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(cache.branch(unborn.path()), "");
  EXPECT_EQ(cache.branch(unborn.path()), "");
  // The first commit creates the branch ref but leaves HEAD untouched. The cache still notices
  // because its key includes refs/heads and packed-refs.
  orvane::testing::sh("git -c user.email=a@b -c user.name=n commit -q --allow-empty -m first",
                      unborn.path());
  EXPECT_EQ(cache.branch(unborn.path()), "trunk");  // the first commit names the branch

  EXPECT_EQ(cache.branch(fx.repo), "main");
  orvane::testing::sh("git checkout -q -b feature", fx.repo);
  EXPECT_EQ(cache.branch(fx.repo), "feature");
  // After the files settle, "feature" is cached. The checkout below rewrites HEAD, which changes
  // the key.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(cache.branch(fx.repo), "feature");
  orvane::testing::sh("git checkout -q main", fx.repo);
  EXPECT_EQ(cache.branch(fx.repo), "main");
}

}  // namespace
}  // namespace orvane::server
