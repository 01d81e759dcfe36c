// Approve end to end: it lands the agent's work as one commit, carries the
// developer's uncommitted backlog edits along, and leaves the repository
// exactly as it was whenever it refuses or fails.
#include "test_agent.h"

namespace orvane::testing {
namespace {

using Approve = AgentProject;

TEST_F(Approve, SquashMergesIntoOneCommitWithTheDoneRow) {
  dispatchAndWaitForReview();
  // The starting commit is captured before approving so that the rev-list count further down
  // measures only what approve added.
  const std::string head = git("rev-parse HEAD");
  // The developer edits the backlog meanwhile, without committing.
  root.write("shop/TODO.md", backlog() + "\nRemember to ask about caching.\n");

  auto r = orvane({"approve", "a1b2c3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Merging \"task/a1b2c3-add-greeting-file\" into main...\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\"Add greeting file\" approved and merged. Worktree preserved at " +
                       worktree() + "\n"),
            std::string::npos)
      << r.out;

  // substr(0, 40) strips the newline git prints after the hash; a count of exactly one proves the
  // branch was squashed rather than merged with its own history.
  EXPECT_EQ(git("rev-list --count " + head.substr(0, 40) + "..HEAD"), "1\n");
  EXPECT_EQ(git("log -1 --format=%s"), "[a1b2c3] feat: Add greeting file\n");
  // The backlog rides in the same commit as hello.txt, so the developer's uncommitted note is not
  // left behind as a separate pending change.
  EXPECT_EQ(git("show --name-only --format= HEAD"), "TODO.md\nhello.txt\n");
  // An empty porcelain status means the uncommitted backlog edit was absorbed and nothing is left
  // staged or modified.
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(root.read("shop/hello.txt"), "hello\n");
  std::string committed = git("show HEAD:TODO.md");
  EXPECT_NE(committed.find("- [x] Add greeting file <!-- id:a1b2c3 agent:fake branch:main -->\n"),
            std::string::npos)
      << committed;
  EXPECT_NE(committed.find("\nRemember to ask about caching.\n"), std::string::npos);
  // The agent's pane is closed and its record gone; the worktree stays.
  EXPECT_EQ(tmuxSessions(), "");
  // A missing meta.json means the task record was deleted, while hello.txt still present in the
  // worktree shows the worktree itself was kept.
  EXPECT_FALSE(std::ifstream(home.path() + "/.orvane/tasks/a1b2c3/meta.json").good());
  EXPECT_TRUE(std::ifstream(worktree() + "/hello.txt").good());

  // Approving again changes nothing.
  auto again = orvane({"approve", "a1b2c3"});
  // A repeat approve exits 0 with a warning instead of failing, and the unchanged subject on the
  // next check shows no second commit was made.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Warning: \"Add greeting file\" merged. already approved — task is done "
                           "or branch already merged, no merge performed"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(git("log -1 --format=%s"), "[a1b2c3] feat: Add greeting file\n");
}

TEST_F(Approve, OtherUncommittedWorkBlocksAndChangesNothing) {
  dispatchAndWaitForReview();
  root.write("shop/seed.txt", "my unsaved work\n");
  root.write("shop/notes.txt", "untracked\n");
  const std::string head = git("rev-parse HEAD");
  // HEAD and porcelain status are snapshotted before the call so the assertions can show that the
  // refusal left the repository untouched.
  const std::string status = git("status --porcelain");
  auto r = orvane({"approve", "a1b2c3"});
  EXPECT_EQ(r.status, 1);
  // Both the modified tracked file and the untracked file are listed, seed.txt first, in the
  // message that names the main repository path.
  EXPECT_EQ(r.err, "Main has uncommitted changes. Commit or stash them in " + repo +
                       " before approving:\n  seed.txt\n  notes.txt\n");
  EXPECT_NE(r.out.find("Error: Failed to approve: Main has uncommitted changes."),
            std::string::npos);
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_EQ(git("status --porcelain"), status);
  EXPECT_EQ(root.read("shop/seed.txt"), "my unsaved work\n");
}

TEST_F(Approve, ConflictRestoresTheCheckoutAndTheBacklogEdits) {
  dispatchAndWaitForReview();
  // The developer now works on another branch that has its own hello.txt.
  git("checkout -q -b release");
  root.write("shop/hello.txt", "a different greeting\n");
  git("add hello.txt");
  git("commit -qm 'release greeting'");
  root.write("shop/TODO.md", backlog() + "\nUnsaved backlog note.\n");
  // backlog() is read after the write, so edited already includes the unsaved note that must
  // survive the failed merge.
  const std::string edited = backlog();
  const std::string head = git("rev-parse HEAD");

  auto r = orvane({"approve", "a1b2c3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Merge conflicts detected. Resolve manually before approving.\nConflicting "
            "files:\n  - hello.txt\n");
  // After the conflict, HEAD is back on the release commit, the index is empty and only the
  // unstaged backlog edit remains.
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_EQ(git("diff --cached --name-only"), "");
  EXPECT_EQ(git("status --porcelain"), " M TODO.md\n");
  EXPECT_EQ(backlog(), edited);
  EXPECT_EQ(root.read("shop/hello.txt"), "a different greeting\n");
}

TEST_F(Approve, BaseThatMovedOnIsRebasedFirst) {
  dispatchAndWaitForReview();
  root.write("shop/one.txt", "1\n");
  git("add one.txt");
  git("commit -qm one");
  root.write("shop/two.txt", "2\n");
  git("add two.txt");
  git("commit -qm two");
  // Taken after both extra commits, this is the tip that the task branch must be rebased onto.
  const std::string mainHead = git("rev-parse HEAD");

  auto r = orvane({"approve", "a1b2c3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("main has 2 new commit(s). Rebasing branch...\n"), std::string::npos)
      << r.out;
  // The branch's parent equals main's new tip, showing it was rebased onto the two extra commits
  // before landing.
  EXPECT_EQ(git(std::string("rev-parse ") + kBranch + "~1"), mainHead);
  EXPECT_EQ(git("log -1 --format=%s"), "[a1b2c3] feat: Add greeting file\n");
  EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(Approve, UnusableStatesAreRefusedWithoutTouchingTheRepository) {
  const std::string head = git("rev-parse HEAD");
  auto unknown = orvane({"approve", "zzz999"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "task not found or not in an active state\n");
  EXPECT_EQ(unknown.out, "Warning: No active tasks to approve\n");

  dispatchAndWaitForReview();
  const std::string status = git("status --porcelain");
  // core.bare is set only around the one approve call and reset before any assertion, so a failing
  // check cannot leave later git calls in a bare repository.
  git("config core.bare true");
  auto bare = orvane({"approve", "a1b2c3"});
  git("config core.bare false");
  EXPECT_EQ(bare.status, 1);
  // rfind with position 0 is a prefix test: only the start of the message is fixed.
  EXPECT_EQ(bare.err.rfind("local repo at " + repo + " is unexpectedly bare", 0), 0u) << bare.err;
  EXPECT_EQ(git("status --porcelain"), status);

  // The agent left uncommitted work in its worktree.
  sh("echo more >> hello.txt", worktree());
  // Called with no task id, approve still reports the agent's dirty worktree by its path and
  // refuses.
  auto dirty = orvane({"approve"});
  EXPECT_EQ(dirty.status, 1);
  EXPECT_EQ(dirty.err, "Worktree has uncommitted changes. Commit them in " + worktree() +
                           " before marking for review or approving.\n");
  EXPECT_EQ(git("rev-parse HEAD").substr(0, 40), head.substr(0, 40));
  EXPECT_EQ(git("status --porcelain"), status);

  // PATH holds only the test's bin directory, so, as the expected message shows, git cannot be
  // found and its exec error is reported verbatim.
  auto noGit = runOrvane({"approve", "a1b2c3"}, repo, home.path(),
                         {"TMUX_TMPDIR=" + sockets.path(), "PATH=" + bin.path()});
  EXPECT_EQ(noGit.status, 1);
  EXPECT_EQ(noGit.err,
            "git rev-parse --git-common-dir: exec: \"git\": executable file not found "
            "in $PATH\n");
  EXPECT_EQ(git("status --porcelain"), status);
}

}  // namespace
}  // namespace orvane::testing
