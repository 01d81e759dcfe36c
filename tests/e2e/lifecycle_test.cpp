// Review, discard and clean end to end: real git, a tmux server private to
// the test, and agents that either commit and flip their task to review or
// just sit in their pane.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFakeAgent = R"(#!/usr/bin/env bash
# A stand-in agent: commits a file on its branch, marks its task ready for
# review in the main backlog, then waits in its pane.
echo hello > hello.txt
git add hello.txt && git commit -qm "add hello"
backlog=$(printf '%s\n' "$1" | sed -n 's/^     \(\/.*\)$/\1/p')
id=$(printf '%s\n' "$1" | sed -n 's/.*`<!-- id:\([a-z0-9]*\) -->`.*/\1/p')
sed -i "s/^- \[~\]\(.*id:$id\)/- [?]\1/" "$backlog"
exec cat
)";

// Works forever without committing anything: its task stays doing.
constexpr const char* kIdleAgent = "#!/usr/bin/env bash\nexec cat\n";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = root.path() + "/shop";
    sh("mkdir -p " + repo);
    initRepo(repo);
    // The pane runs a login shell with its own PATH: agents are named by
    // their full paths.
    bin.write("fake-agent", kFakeAgent);
    bin.write("idle-agent", kIdleAgent);
    sh("chmod +x " + bin.file("fake-agent") + " " + bin.file("idle-agent"));
    root.write("shop/TODO.md",
               "---\nrunner: tmux\nagents:\n"
               "  - id: fake\n    label: Fake Agent\n    command: " +
                   bin.file("fake-agent") +
                   " {promptFile}\n"
                   "  - id: idle\n    label: Idle Agent\n    command: " +
                   bin.file("idle-agent") +
                   " {promptFile}\n---\n"
                   "# Backlog\n\n"
                   "### Backend <!-- id:l1st01 -->\n"
                   "- [ ] Add greeting file <!-- id:a1b2c3 -->\n"
                   "  > Write hello.txt with a greeting.\n"
                   "- [ ] Add farewell file <!-- id:b2c3d4 -->\n"
                   "- [ ] Refactor core <!-- id:c3d4e5 -->\n");
    sh("git add TODO.md && git commit -qm backlog", repo);
    backlog = root.read("shop/TODO.md");
    env = {"TMUX_TMPDIR=" + sockets.path()};
  }
  void TearDown() override {
    sh("TMUX_TMPDIR=" + sockets.path() + " tmux kill-server 2>/dev/null || true");
  }

  CliRun orvane(const std::vector<std::string>& args) {
    return runOrvane(args, repo, home.path(), env);
  }
  std::string tmuxSessions() {
    return sh("TMUX_TMPDIR=" + sockets.path() + " tmux list-sessions -F '#S' 2>/dev/null || true")
        .out;
  }
  std::string git(const std::string& args) { return sh("git " + args, repo).out; }
  std::string worktreeOf(const std::string& leaf) { return root.path() + "/worktree-shop/" + leaf; }
  std::string recordOf(const std::string& id) {
    return home.path() + "/.orvane/tasks/" + id + "/meta.json";
  }
  // Polls until `check` holds, for up to 20 seconds.
  template <class Fn>
  bool eventually(Fn check) {
    for (int i = 0; i < 200; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Dispatches to the committing agent and waits for it to ask for review.
  void dispatchAndWaitForReview(const std::string& id, const std::string& title) {
    auto r = orvane({"dispatch", id, "fake"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] {
      return root.read("shop/TODO.md").find("- [?] " + title) != std::string::npos;
    })) << root.read("shop/TODO.md");
  }

  TempDir root, home, sockets, bin;
  std::string repo, backlog;
  std::vector<std::string> env;
};

TEST_F(Lifecycle, ReviewShowsTheAgentsWork) {
  dispatchAndWaitForReview("a1b2c3", "Add greeting file");
  const std::string wt = worktreeOf("a1b2c3-add-greeting-file");
  const std::string head =
      "Review \"Add greeting file\"\nWorktree: " + wt + "\nBranch: task/a1b2c3-add-greeting-file\n";
  const std::string tail = "Use approve a1b2c3 to merge or discard a1b2c3 to reset.\n";
  const std::string committed = sh("git diff main...HEAD", wt).out;
  ASSERT_NE(committed.find("diff --git a/hello.txt b/hello.txt"), std::string::npos);
  ASSERT_NE(committed.find("+hello\n"), std::string::npos);

  auto r = orvane({"review", "a1b2c3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "── Committed changes (main...HEAD) ──\n" + committed + tail);
  EXPECT_EQ(r.err, "");

  // An edit not yet committed, and main moving on; no id: the one task in
  // review is meant.
  sh("echo more >> hello.txt", wt);
  sh("git commit -q --allow-empty -m 'meanwhile on main'", repo);
  const std::string uncommitted = sh("git diff", wt).out;
  const std::string log = sh("git log --oneline HEAD..main", wt).out;
  r = orvane({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "── Committed changes (main...HEAD) ──\n" + committed +
                       "\n── Uncommitted changes ──\n" + uncommitted +
                       "\n── main has advanced since the branch was created ──\n" + log +
                       "\nConsider rebasing before approving (git rebase main in the worktree).\n" +
                       tail);

  // Only dismisses the notification: nothing printed.
  r = orvane({"review", "--ack-only", "a1b2c3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Review changed nothing.
  EXPECT_EQ(sh("git status --porcelain", wt).out, " M hello.txt\n");
  EXPECT_EQ(git("branch --list 'task/*'"), "+ task/a1b2c3-add-greeting-file\n");
}

TEST_F(Lifecycle, DiscardOfADoingTaskResetsEverything) {
  auto d = orvane({"dispatch", "b2c3d4", "idle"});
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string wt = worktreeOf("b2c3d4-add-farewell-file");
  ASSERT_NE(root.read("shop/TODO.md").find("- [~] Add farewell file"), std::string::npos);
  ASSERT_EQ(tmuxSessions(), "orvane-b2c3d4-shop-Add-farewell-file\n");
  sh("echo draft > draft.txt", wt);  // thrown away with the rest

  auto r = orvane({"discard", "b2c3d4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"Add farewell file\" discarded and reset to todo\n");
  EXPECT_EQ(root.read("shop/TODO.md"), backlog);
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(git("branch"), "* main\n");
  EXPECT_EQ(git("worktree list --porcelain | grep '^worktree '"), "worktree " + repo + "\n");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(recordOf("b2c3d4")));
  EXPECT_TRUE(eventually([&] { return tmuxSessions().empty(); })) << tmuxSessions();

  r = orvane({"discard", "b2c3d4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "task already reset — nothing to discard\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Lifecycle, CleanRemovesDoneWorktreesButKeepsUncommittedWork) {
  dispatchAndWaitForReview("a1b2c3", "Add greeting file");
  dispatchAndWaitForReview("b2c3d4", "Add farewell file");
  const std::string greeting = worktreeOf("a1b2c3-add-greeting-file");
  const std::string farewell = worktreeOf("b2c3d4-add-farewell-file");
  // Both marked done by hand; one still has an edit nobody committed.
  sh("sed -i 's/^- \\[?\\]/- [x]/' TODO.md", repo);
  sh("echo unsaved >> hello.txt", farewell);

  auto r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Warning: Cleaned 1/2 worktrees. Errors:\nAdd farewell file: worktree has "
            "uncommitted changes at " +
                farewell + " — skipped\n");
  EXPECT_EQ(git("branch"), "* main\n+ task/b2c3d4-add-farewell-file\n");
  EXPECT_EQ(git("worktree list --porcelain | grep '^worktree '"),
            "worktree " + repo + "\nworktree " + farewell + "\n");
  EXPECT_FALSE(fs::exists(greeting));
  EXPECT_EQ(sh("git status --porcelain", farewell).out, " M hello.txt\n");
  EXPECT_FALSE(fs::exists(recordOf("a1b2c3")));
  EXPECT_TRUE(fs::exists(recordOf("b2c3d4")));
  EXPECT_TRUE(eventually([&] {
    return tmuxSessions() == "orvane-b2c3d4-shop-Add-farewell-file\n";
  })) << tmuxSessions();

  // Once the edit is committed the second one goes too.
  sh("git commit -qam 'more hello'", farewell);
  r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cleaned 1 completed worktree(s).\n");
  EXPECT_EQ(git("branch"), "* main\n");
  EXPECT_EQ(git("worktree list --porcelain | grep '^worktree '"), "worktree " + repo + "\n");
  EXPECT_TRUE(eventually([&] { return tmuxSessions().empty(); })) << tmuxSessions();

  r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No completed task worktrees to clean up.\n");
  // Clean leaves the backlog as it is.
  EXPECT_EQ(git("status --porcelain"), " M TODO.md\n");
}

TEST_F(Lifecycle, NothingActive) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"review"}, 0, "Warning: No active tasks to review\n", ""},
      {{"review", "c3d4e5"}, 0, "Warning: No active tasks to review\n", ""},
      {{"review", "--ack-only"}, 1, "", "--ack-only requires a task id\n"},
      {{"review", "--ack-only", "a1b2c3"}, 0, "", ""},
      {{"discard", "zzz999"},
       1,
       "Warning: No active tasks to discard\n",
       "task not found or not in an active state\n"},
      {{"discard"},
       1,
       "Warning: No active tasks to discard\n",
       "task not found or not in an active state\n"},
      {{"discard", "c3d4e5"}, 0, "task already reset — nothing to discard\n", ""},
      {{"clean"}, 0, "No completed task worktrees to clean up.\n", ""},
      {{"review", "a1b2c3", "b2c3d4"}, 1, "", "accepts at most 1 arg(s), received 2\n"},
      {{"discard", "a1b2c3", "b2c3d4"}, 1, "", "accepts at most 1 arg(s), received 2\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto r = orvane(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(root.read("shop/TODO.md"), backlog);
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(git("branch"), "* main\n");
  EXPECT_EQ(tmuxSessions(), "");
}

}  // namespace
}  // namespace orvane::testing
