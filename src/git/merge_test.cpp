/*
 * Exercises the merge steps against a real temporary repository: each test sets up a branch
 * situation with shell git commands, calls the steps in the order a merge uses them, and checks
 * the results both through the steps' own readers and through raw git output.
 */
#include "git/merge.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvane::git {
namespace {

using testing::sh;

// A repository whose branch "task" adds two files and changes the seed.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initRepo(dir.path());
    sh("git checkout -qb task && mkdir -p sub && echo a > added.txt && echo b > sub/b.txt && "
       "echo changed > seed.txt && git add -A && git commit -qm work && git checkout -q main",
       dir.path());
  }
  std::string git(const std::string& args) const { return sh("git " + args, dir.path()).out; }

  testing::TempDir dir;
};

// What approve checks before it commits: the staged result lacks nothing
// the branch added, whatever got lost between the merge and the check.
TEST_F(Merge, MissingFromIndexNamesWhatTheMergeLost) {
  // The squash merge stages the branch's two new files and its change to seed.txt, so nothing is
  // missing and all three paths show as changed.
  ASSERT_TRUE(squashMerge(dir.path(), "task"));
  EXPECT_TRUE(missingFromIndex(dir.path(), "main", "task").empty());
  EXPECT_EQ(changedPaths(dir.path()),
            (std::vector<std::string>{"added.txt", "seed.txt", "sub/b.txt"}));

  // Unstaging two of them while leaving them on disk imitates files lost between merge and check;
  // both are named again.
  sh("git rm -q --cached sub/b.txt added.txt", dir.path());
  EXPECT_EQ(missingFromIndex(dir.path(), "main", "task"),
            (std::vector<std::string>{"added.txt", "sub/b.txt"}));
  // Git failing is no finding.
  EXPECT_TRUE(missingFromIndex(dir.path(), "main", "no-such-branch").empty());

  ASSERT_TRUE(resetHard(dir.path()));
  // The two unstaged files are untracked now, so the hard reset keeps them; sub/ shows as one
  // entry because everything in it is untracked.
  EXPECT_EQ(git("status --porcelain"), "?? added.txt\n?? sub/\n");
}

TEST_F(Merge, ConflictsAndTheCommitAfterwards) {
  // main changes seed.txt as well, so both sides touched it and the squash merge must conflict;
  // main~1 then differs from main only in seed.txt.
  sh("echo mine > seed.txt && git commit -qam mine", dir.path());
  EXPECT_EQ(countCommits(dir.path(), "main..task").value_or(-1), 1);
  EXPECT_FALSE(sameContent(dir.path(), "main", "task", {}));
  EXPECT_TRUE(sameContent(dir.path(), "main", "main~1", {"seed.txt"}));

  auto merged = squashMerge(dir.path(), "task");
  ASSERT_FALSE(merged);
  EXPECT_EQ(conflictedPaths(dir.path()), std::vector<std::string>{"seed.txt"});
  EXPECT_EQ(hasUncommittedChanges(dir.path()).value_or(false), true);
  ASSERT_TRUE(resetHard(dir.path()));
  EXPECT_EQ(conflictedPaths(dir.path()), std::vector<std::string>{});

  auto bad = countCommits(dir.path(), "main..nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("git rev-list --count main..nowhere: exit status 128: ", 0),
            0u);

  const std::string head = headCommit(dir.path());
  // With nothing changed the commit step fails, and git's error arrives under the "commit: "
  // prefix.
  auto empty = commitAll(dir.path(), "nothing");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message().rfind("commit: git commit --no-verify -m nothing: ", 0), 0u);
  sh("echo new > new.txt", dir.path());
  ASSERT_TRUE(commitAll(dir.path(), "[a1] feat: new"));
  EXPECT_NE(headCommit(dir.path()), head);
  EXPECT_EQ(git("log -1 --format=%s"), "[a1] feat: new\n");
  EXPECT_EQ(hasUncommittedChanges(dir.path()).value_or(true), false);
}

// A failed rebase is aborted: the branch and its checkout stay as they were.
TEST_F(Merge, FailedRebaseIsAborted) {
  // main and task now change seed.txt differently, so rebasing task onto main stops on a conflict.
  sh("echo mine > seed.txt && git commit -qam mine && git checkout -q task", dir.path());
  const std::string head = headCommit(dir.path());
  ASSERT_FALSE(rebaseOnto(dir.path(), "main"));
  EXPECT_EQ(headCommit(dir.path()), head);
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(git("branch --show-current"), "task\n");

  testing::TempDir plain;
  // A folder outside any repository gives an error and an empty head.
  EXPECT_FALSE(hasUncommittedChanges(plain.path()));
  EXPECT_EQ(headCommit(plain.path()), "");
}

}  // namespace
}  // namespace orvane::git
