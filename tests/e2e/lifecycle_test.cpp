// Review, discard and clean end to end: real git, a tmux server private to
// the test, and agents that either commit and flip their task to review or
// just sit in their pane.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_agent.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

using Lifecycle = AgentProject;

// Each test drives the built tool through the AgentProject fixture and checks both its exact
// output and what it leaves behind: the backlog text, git branches and worktrees, task records and
// tmux sessions. dispatchAndWaitForReview yields a task in review with one agent commit, while
// dispatching with "idle" leaves a task in doing, marked [~], with nothing committed. The
// fixture's git and backlog helpers let each test set up hand-made states, such as manual merges
// or edited task lines, before running a command. Every message is compared verbatim, so rewording
// any command's output means updating these strings.
TEST_F(Lifecycle, ReviewShowsTheAgentsWork) {
  dispatchAndWaitForReview("a1b2c3", "Add greeting file");
  // The worktree slug is the id followed by the lowercased, hyphenated title, and the branch named
  // in the header is that slug under task/.
  const std::string wt = worktreeOf("a1b2c3-add-greeting-file");
  const std::string head =
      "Review \"Add greeting file\"\nWorktree: " + wt + "\nBranch: task/a1b2c3-add-greeting-file\n";
  const std::string tail = "Use approve a1b2c3 to merge or discard a1b2c3 to reset.\n";
  // The expected diff comes from git itself, so the test checks that review passes git's three-dot
  // diff through unchanged; three dots diff against the merge base, so later commits on main never
  // appear in it.
  const std::string committed = sh("git diff main...HEAD", wt).out;
  // These preconditions prove the agent really committed hello.txt containing "hello", so an empty
  // diff on both sides cannot make the review check pass.
  ASSERT_NE(committed.find("diff --git a/hello.txt b/hello.txt"), std::string::npos);
  ASSERT_NE(committed.find("+hello\n"), std::string::npos);

  auto r = orvane({"review", "a1b2c3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no uncommitted edits and main not moved, only the header, the committed section and the
  // closing hint are printed.
  EXPECT_EQ(r.out, head + "── Committed changes (main...HEAD) ──\n" + committed + tail);
  EXPECT_EQ(r.err, "");

  // An edit not yet committed, and main moving on; no id: the one task in
  // review is meant.
  sh("echo more >> hello.txt", wt);
  // --allow-empty moves main forward without touching any file, so the only thing review can
  // notice is that main has advanced.
  sh("git commit -q --allow-empty -m 'meanwhile on main'", repo);
  const std::string uncommitted = sh("git diff", wt).out;
  // HEAD..main lists the commits on main that the branch lacks, here just the empty one, and
  // review is expected to print exactly that list.
  const std::string log = sh("git log --oneline HEAD..main", wt).out;
  r = orvane({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The sections come in a fixed order (committed, uncommitted, main advanced with a rebase hint),
  // each after a blank line, with the closing hint last.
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
  // In git branch output "+" marks a branch checked out in another worktree, so the task's branch
  // and worktree both survived review.
  EXPECT_EQ(git("branch --list 'task/*'"), "+ task/a1b2c3-add-greeting-file\n");
}

TEST_F(Lifecycle, DiscardOfADoingTaskResetsEverything) {
  // The idle agent never commits, so the task stays in doing and has only uncommitted work.
  auto d = orvane({"dispatch", "b2c3d4", "idle"});
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string wt = worktreeOf("b2c3d4-add-farewell-file");
  ASSERT_NE(backlog().find("- [~] Add farewell file"), std::string::npos);
  ASSERT_EQ(tmuxSessions(), "orvane-b2c3d4-shop-Add-farewell-file\n");
  sh("echo draft > draft.txt", wt);  // thrown away with the rest

  auto r = orvane({"discard", "b2c3d4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"Add farewell file\" discarded and reset to todo\n");
  // The backlog comes back byte for byte, so discard flips [~] back to [ ] and rewrites nothing
  // else.
  EXPECT_EQ(backlog(), initialBacklog);
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(git("branch"), "* main\n");
  // The grep keeps only the path lines of the porcelain listing, so exactly one worktree, the main
  // checkout, may remain.
  EXPECT_EQ(git("worktree list --porcelain | grep '^worktree '"), "worktree " + repo + "\n");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(recordOf("b2c3d4")));
  // Sessions can outlive the command briefly, so the check polls; on failure the remaining
  // sessions are printed.
  EXPECT_TRUE(eventually([&] { return tmuxSessions().empty(); })) << tmuxSessions();

  // Discarding an id that is already reset succeeds with status 0, so repeating discard is
  // harmless.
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
  // This uncommitted edit is what makes clean skip the farewell worktree below.
  sh("echo unsaved >> hello.txt", farewell);

  auto r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A partial clean still exits 0; the shortfall and the reason per task go to standard output as
  // a warning.
  EXPECT_EQ(r.out,
            "Warning: Cleaned 1/2 worktrees. Errors:\nAdd farewell file: worktree has "
            "uncommitted changes at " +
                farewell + " — skipped\n");
  // The skipped task keeps its branch, worktree, record and session, while the greeting task loses
  // all four.
  EXPECT_EQ(git("branch"), "* main\n+ task/b2c3d4-add-farewell-file\n");
  EXPECT_EQ(git("worktree list --porcelain | grep '^worktree '"),
            "worktree " + repo + "\nworktree " + farewell + "\n");
  EXPECT_FALSE(fs::exists(greeting));
  EXPECT_EQ(sh("git status --porcelain", farewell).out, " M hello.txt\n");
  EXPECT_FALSE(fs::exists(recordOf("a1b2c3")));
  EXPECT_TRUE(fs::exists(recordOf("b2c3d4")));
  EXPECT_TRUE(eventually([&] {
    // Polled until only the skipped task's session is left.
    return tmuxSessions() == "orvane-b2c3d4-shop-Add-farewell-file\n";
  })) << tmuxSessions();

  // Once the edit is committed the second one goes too.
  sh("git commit -qam 'more hello'", farewell);
  // commit -a took the edit, so the worktree is clean now and the count is 1 because the greeting
  // task was already gone.
  r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cleaned 1 completed worktree(s).\n");
  EXPECT_EQ(git("branch"), "* main\n");
  EXPECT_EQ(git("worktree list --porcelain | grep '^worktree '"), "worktree " + repo + "\n");
  EXPECT_TRUE(eventually([&] { return tmuxSessions().empty(); })) << tmuxSessions();

  // Nothing left: clean still succeeds and says so.
  r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No completed task worktrees to clean up.\n");
  // Clean leaves the backlog as it is.
  EXPECT_EQ(git("status --porcelain"), " M TODO.md\n");
}

// A task line deleted by mistake: its branch still holds the agent's
// unmerged commit, and clean must leave it exactly as it is.
TEST_F(Lifecycle, CleanKeepsUnmergedWorkWhoseTaskLineWasDeleted) {
  dispatchAndWaitForReview("a1b2c3", "Add greeting file");
  dispatchAndWaitForReview("b2c3d4", "Add farewell file");
  // The refactor task is dispatched idle and later marked done by hand, so clean must also remove
  // a worktree whose agent never committed.
  auto idle = orvane({"dispatch", "c3d4e5", "idle"});
  ASSERT_EQ(idle.status, 0) << idle.err;
  const std::string greeting = worktreeOf("a1b2c3-add-greeting-file");
  // The farewell work was merged by hand before its line went; the refactor
  // was marked done.
  git("merge -q --no-ff -m 'merge farewell' task/b2c3d4-add-farewell-file");
  // GNU sed deletes the a1b2c3 line together with the line after it, deletes the b2c3d4 line, and
  // turns the refactor task from doing to done.
  sh("sed -i -e '/id:a1b2c3/,+1d' -e '/id:b2c3d4/d' -e 's/^- \\[~\\] Refactor/- [x] Refactor/' "
     "TODO.md",
     repo);
  ASSERT_EQ(backlog().find("a1b2c3"), std::string::npos) << backlog();
  ASSERT_NE(backlog().find("- [x] Refactor core"), std::string::npos) << backlog();
  // The branch tip and a hash of every tracked and untracked non-ignored file are snapshotted so
  // the later checks prove clean changed neither commits nor files.
  const std::string tip = git("rev-parse task/a1b2c3-add-greeting-file");
  const std::string files =
      sh("git ls-files -co --exclude-standard | xargs sha256sum", greeting).out;
  ASSERT_NE(files.find(" hello.txt\n"), std::string::npos);

  // This is the exact command the warning must print; running it later proves the advice works.
  const std::string remove =
      "git worktree remove --force " + greeting + " && git branch -D task/a1b2c3-add-greeting-file";
  auto r = orvane({"clean"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning precedes the count; 2 covers the farewell task, whose line is gone but whose
  // commit main already holds, and the refactor task marked done, while the greeting branch has
  // one commit missing from main and is kept.
  EXPECT_EQ(r.out,
            "Warning: Kept task/a1b2c3-add-greeting-file: its task is not in TODO.md and it has 1 "
            "commit(s) that main does not contain. To delete it anyway: " +
                remove + "\nCleaned 2 completed worktree(s).\n");
  // Branch tip, file contents and status are all unchanged, so the kept work was not touched in
  // any way.
  EXPECT_EQ(git("rev-parse task/a1b2c3-add-greeting-file"), tip);
  EXPECT_EQ(sh("git ls-files -co --exclude-standard | xargs sha256sum", greeting).out, files);
  EXPECT_EQ(sh("git status --porcelain", greeting).out, "");
  EXPECT_EQ(git("branch"), "* main\n+ task/a1b2c3-add-greeting-file\n");
  EXPECT_FALSE(fs::exists(worktreeOf("b2c3d4-add-farewell-file")));
  EXPECT_FALSE(fs::exists(worktreeOf("c3d4e5-refactor-core")));
  EXPECT_TRUE(fs::exists(recordOf("a1b2c3")));
  // Only the kept task's session may remain once the others are torn down.
  EXPECT_TRUE(eventually([&] {
    return tmuxSessions() == "orvane-a1b2c3-shop-Add-greeting-file\n";
  })) << tmuxSessions();

  // The command it names does delete it.
  sh(remove, repo);
  // After the printed command runs, no task branch is left and clean finds nothing more to do.
  EXPECT_EQ(git("branch"), "* main\n");
  r = orvane({"clean"});
  EXPECT_EQ(r.out, "No completed task worktrees to clean up.\n");
}

// The starter backlog's format examples include a doing and a review task
// that nobody dispatched: commands without an id must not pick them.
TEST_F(Lifecycle, CommandsWithoutAnIDPickTheDispatchedTaskNotTheExamples) {
  // The starter template holds {id} placeholders that must become real ids before it is a usable
  // backlog.
  std::string starter = slurp(ORVANE_TEMPLATES "/starter.md");
  // find restarts from the start each time, which ends because the inserted text never contains
  // {id}; the third placeholder, for instance, becomes e100002.
  for (size_t at, n = 0; (at = starter.find("{id}")) != std::string::npos; ++n) {
    starter.replace(at, 4, "e" + std::to_string(100000 + n));
  }
  // These two example lines are the decoys: a doing task and a review task that no agent works on.
  ASSERT_NE(starter.find("- [~] !! Medium priority, doing"), std::string::npos);
  ASSERT_NE(starter.find("- [?] !!! High priority, ready for review"), std::string::npos);
  // The real tasks come after the examples, so a command that just took the first doing or review
  // line would pick a decoy.
  writeBacklog(starter + "\n" + kTasks);
  // Committing makes the starter backlog part of main before any dispatch.
  git("commit -qam 'starter backlog'");
  const std::string before = backlog();

  // The helper's defaults dispatch the greeting task, as the review header below confirms.
  dispatchAndWaitForReview();
  auto r = orvane({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 acts as a starts-with test.
  EXPECT_EQ(r.out.rfind("Review \"Add greeting file\"\n", 0), 0u) << r.out;
  r = orvane({"discard"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"Add greeting file\" discarded and reset to todo\n");
  // Discard restored the backlog as it was before dispatch, decoys included.
  EXPECT_EQ(backlog(), before);

  dispatchAndWaitForReview();
  // Approve without an id merges the dispatched task; its commit subject carries the id in
  // brackets with a feat: prefix.
  r = orvane({"approve"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"Add greeting file\" approved and merged."), std::string::npos) << r.out;
  EXPECT_EQ(git("log -1 --format=%s"), "[a1b2c3] feat: Add greeting file\n");

  // Only the examples are left in doing and review: nothing is active.
  r = orvane({"review"});
  EXPECT_EQ(r.out, "Warning: No active tasks to review\n");
  r = orvane({"discard"});
  // With nothing active, discard fails with status 1 while review only warns and exits 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "task not found or not in an active state\n");
  EXPECT_NE(backlog().find("- [~] !! Medium priority, doing"), std::string::npos);
}

// Every command here runs against the untouched project, and the checks after the loop prove that
// none of them changed anything.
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
    // The arguments, each followed by a space, label every assertion of the case through
    // SCOPED_TRACE.
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto r = orvane(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No command in the table touched the backlog, the repository, the branches or tmux.
  EXPECT_EQ(backlog(), initialBacklog);
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(git("branch"), "* main\n");
  EXPECT_EQ(tmuxSessions(), "");
}

}  // namespace
}  // namespace orvane::testing
