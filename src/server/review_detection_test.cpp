// Review detection: which tasks in review are announced to the router, once
// each, and what it costs while nothing changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "server/server.h"
#include "server/test_board_server.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using testing::Api;
using testing::ProjectFixture;

TEST(ReviewDetection, FollowsTheBacklog) {
  ProjectFixture fx;
  Api api;
  ASSERT_TRUE(api.s->registerProject(fx.scope("p")));
  // Without an orchestrator nothing is announced, and nothing is remembered.
  api.s->notify("p");
  EXPECT_EQ(api.s->project("p")->queue.counts().pending, 0u);
  ASSERT_TRUE(api.s->setOrchestrator("p", "tmux", "chat"));
  auto first = api.call("GET", "/api/p/actions").second;
  EXPECT_NE(first.find(R"("kind":"notify","taskId":"bb2222","message":"/orvane-review bb2222")"),
            std::string::npos)
      << first;
  EXPECT_EQ(api.call("GET", "/api/p/actions").second, "[]");  // announced once

  // Back to doing drops the leased notify; review again queues a new one.
  auto doing = std::string(testing::kBacklog);
  doing.replace(doing.find("- [?]"), 5, "- [~]");
  fx.writeBacklog(doing);
  api.s->notify("p");
  EXPECT_EQ(api.s->project("p")->queue.counts().leased, 0u);
  fx.writeBacklog(testing::kBacklog);
  auto again = api.call("GET", "/api/p/actions").second;
  EXPECT_NE(again.find(R"("taskId":"bb2222")"), std::string::npos);
  EXPECT_EQ(again.find(first.substr(7, 16)), std::string::npos);  // a fresh id

  // A task in review that orvane never started (an example line, a hand
  // edit) is not announced: its review could only fail.
  auto example = std::string(testing::kBacklog) + "- [?] Just an example <!-- id:ee5555 -->\n";
  fx.writeBacklog(example);
  api.s->notify("p");
  EXPECT_EQ(api.call("GET", "/api/p/actions").second, "[]");
  orvane::testing::sh("git branch task/ee5555-just-an-example", fx.repo);
  EXPECT_NE(api.call("GET", "/api/p/actions").second.find(R"("taskId":"ee5555")"),
            std::string::npos);
  fx.writeBacklog(testing::kBacklog);

  // A list claimed by another project is not announced here.
  ASSERT_TRUE(api.s->registerProject(fx.scope("q")));
  ASSERT_TRUE(api.s->claimList("q", "l1aaaa"));
  fx.writeBacklog(doing);
  api.s->notify("p");
  fx.writeBacklog(testing::kBacklog);
  EXPECT_EQ(api.call("GET", "/api/p/actions").second, "[]");
}

// Puts a `git` first on PATH that logs each run and hands over to the real
// one, for as long as it lives.
class GitRunLog {
 public:
  GitRunLog() {
    std::string real = orvane::testing::sh("command -v git").out;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    dir_.write("bin/git", fmt::format("#!/bin/sh\necho \"$*\" >>'{}'\nexec '{}' \"$@\"\n",
                                      dir_.file("log"), real));
    ::chmod(dir_.file("bin/git").c_str(), 0755);
    oldPath_ = std::getenv("PATH");
    setenv("PATH", (dir_.file("bin") + ":" + oldPath_).c_str(), 1);
  }
  ~GitRunLog() { setenv("PATH", oldPath_.c_str(), 1); }
  GitRunLog(const GitRunLog&) = delete;
  GitRunLog& operator=(const GitRunLog&) = delete;
  // The runs so far, one line each; clears the log.
  std::string take() {
    std::string runs = files::exists(dir_.file("log")) ? dir_.read("log") : "";
    ::unlink(dir_.file("log").c_str());
    return runs;
  }

 private:
  testing::TempDir dir_;
  std::string oldPath_;
};

// Review detection runs on every poll and every change notification; while
// the repository stays as it is, neither may start git, even with a task in
// review that has no branch (the starter backlog ships one).
TEST(ReviewDetection, PollsOfAnUnchangedRepositoryRunNoGit) {
  ProjectFixture fx(std::string(testing::kBacklog) + "- [?] Just an example <!-- id:ee5555 -->\n");
  Api api;
  ASSERT_TRUE(api.s->registerProject(fx.scope("p", {"tmux", "chat"})));
  GitRunLog git;
  std::this_thread::sleep_for(100ms);  // the fixture's refs are old enough to trust
  api.call("GET", "/api/p/actions");
  api.s->notify("p");
  git.take();  // the first look may ask git
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(api.call("GET", "/api/p/actions").second, "[]");
    api.s->notify("p");
    api.call("GET", "/api/p/tasks");
  }
  EXPECT_EQ(git.take(), "");

  // A new task branch is seen at the next poll.
  orvane::testing::sh("git branch task/ee5555-just-an-example", fx.repo);
  git.take();
  EXPECT_NE(api.call("GET", "/api/p/actions").second.find(R"("taskId":"ee5555")"),
            std::string::npos);
  EXPECT_NE(git.take().find("for-each-ref"), std::string::npos);
}

}  // namespace
}  // namespace orvane::server
