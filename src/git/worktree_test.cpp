/*
 * Checks worktree naming, creation, removal and the ownership rule with a repository named shop
 * inside a temporary root, so the base directory lands beside it as <root>/worktree-shop. Each
 * test prepares leftovers or unsafe folders with git and the shell, then reads the results back
 * through the indexes, listings and raw git.
 */
#include "git/worktree.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "git/git.h"
#include "support/test_support.h"

namespace orvane::git {
namespace {

class Worktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = root.path() + "/shop";
    testing::sh("mkdir -p " + repo);
    testing::initRepo(repo);
    base = worktreeBaseDir(repo, "shop");
  }
  std::string head(const std::string& dir) { return testing::sh("git rev-parse HEAD", dir).out; }
  testing::TempDir root;
  std::string repo, base;
};

TEST_F(Worktrees, Names) {
  EXPECT_EQ(base, root.path() + "/worktree-shop");
  // The slug drops the punctuation, folds "É" to "e" and joins the words with '-'; a title of
  // symbols only adds no suffix.
  EXPECT_EQ(taskBranchName("k3x9q2", "Fix login — ÉCOLE #2"), "task/k3x9q2-fix-login-ecole-2");
  EXPECT_EQ(taskBranchName("k3x9q2", "***"), "task/k3x9q2");
  struct Case {
    const char* branch;
    std::optional<std::string> id;
  };
  // "task/-x" has an empty id and "task/" nothing after the prefix; both give no id.
  const Case cases[] = {{"task/a1b2c3-fix-login", "a1b2c3"},
                        {"task/a1b2c3", "a1b2c3"},
                        {"task/-x", std::nullopt},
                        {"feature/a1", std::nullopt},
                        {"task/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(taskIDFromBranch(c.branch), c.id) << c.branch;
}

TEST_F(Worktrees, CreateAndRemove) {
  auto wt = createWorktree(repo, base, "k3x9q2", "Fix login", "");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(wt->branch, "task/k3x9q2-fix-login");
  EXPECT_EQ(wt->path, base + "/k3x9q2-fix-login");
  // An empty start point leaves the new worktree at the main repository's HEAD.
  EXPECT_EQ(head(wt->path), head(repo));
  EXPECT_EQ(testing::fileMode(base), 0750u);
  EXPECT_TRUE(files::exists(repo + "/.git/orvane-worktree.lock"));
  EXPECT_EQ(indexBranchesByTaskID(repo).at("k3x9q2"), "task/k3x9q2-fix-login");
  EXPECT_EQ(indexWorktreesByBranch(repo).at("task/k3x9q2-fix-login"), wt->path);
  // The main repository itself is indexed under its own branch.
  EXPECT_EQ(indexWorktreesByBranch(repo).at("main"), repo);
  EXPECT_EQ(listWorktreeDirs(base), std::vector<std::string>{"k3x9q2-fix-login"});

  ASSERT_TRUE(removeWorktree(repo, wt->path, wt->branch));
  EXPECT_FALSE(files::exists(wt->path));
  EXPECT_TRUE(indexBranchesByTaskID(repo).empty());
}

TEST_F(Worktrees, LeftoversOfTheSameTaskAreReplaced) {
  // An existing branch of the same name, at another commit.
  testing::sh(
      "git branch task/k3x9q2-fix-login && echo more > more.txt && git add more.txt && "
      "git commit -qm more",
      repo);
  std::string start = testing::sh("git rev-parse HEAD~1", repo).out;
  // Drops the newline that ends the shell output before the commit is passed to git as a start
  // point.
  start.pop_back();
  // A plain directory git does not know, at the worktree path.
  testing::sh("mkdir -p " + base + "/k3x9q2-fix-login && touch " + base + "/k3x9q2-fix-login/junk");
  // git cannot remove the unregistered folder, so createWorktree deletes it, junk file and all,
  // and the branch that already existed is recreated at the old commit.
  auto wt = createWorktree(repo, base, "k3x9q2", "Fix login", start);
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(head(wt->path), start + "\n");
  EXPECT_FALSE(files::exists(wt->path + "/junk"));

  // And a registered worktree from an interrupted dispatch.
  auto again = createWorktree(repo, base, "k3x9q2", "Fix login", "");
  // The second call finds the worktree and branch of the first, registered, and replaces both;
  // with no start point it starts at HEAD.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(head(again->path), head(repo));
}

TEST_F(Worktrees, RemovalReportsEveryIssue) {
  // An empty title gives a branch without a slug: task/a1.
  auto wt = createWorktree(repo, base, "a1", "", "");
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->branch, "task/a1");
  // The directory vanished: whatever git makes of that, the branch goes too.
  testing::sh("rm -rf " + wt->path);
  (void)removeWorktree(repo, wt->path, wt->branch);
  // Even with the folder gone beforehand, the branch is deleted.
  EXPECT_TRUE(indexBranchesByTaskID(repo).empty());

  // Nothing left to remove: every failing step is reported, in order.
  auto twice = removeWorktree(repo, wt->path, wt->branch);
  // On this second run nothing is registered and the branch is gone: worktree remove exits 128,
  // branch -D exits 1, and the two appear in step order.
  ASSERT_FALSE(twice);
  const std::string& text = twice.error().message();
  EXPECT_EQ(text.rfind("worktree cleanup issues: worktree remove: git worktree remove " + wt->path +
                           " --force: exit status 128: fatal: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("; branch -D: git branch -D task/a1: exit status 1: error: branch "
                      "'task/a1' not found."),
            std::string::npos)
      << text;
}

TEST_F(Worktrees, DetachedWorktreesAreNotIndexed) {
  // A detached worktree has no branch line in git's listing, so only main is indexed.
  testing::sh("git worktree add -q --detach " + root.path() + "/detached", repo);
  auto index = indexWorktreesByBranch(repo);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.count("main"), 1u);
  // A base directory that does not exist lists nothing.
  EXPECT_TRUE(listWorktreeDirs(root.path() + "/missing").empty());
}

// Folders someone else could write into are neither used nor listed; the
// user's own (a link to one included) are.
TEST_F(Worktrees, OnlyTheUsersOwnClosedFolderIsUsed) {
  const std::string refusal = "refusing " + base + ": ";
  const std::string remedy = "; move the repository or remove the folder";
  struct Case {
    std::string prepare, error;  // error: "" when the folder is fine
  } cases[] = {
      {"true", ""},
      {"mkdir -m 700 '" + base + "'", ""},
      {"mkdir -m 775 '" + base + "'", refusal + "writable by group or others (mode 0775)" + remedy},
      {"mkdir -m 1777 '" + base + "'",
       refusal + "writable by group or others (mode 1777)" + remedy},
      {"touch '" + base + "'", refusal + "not a folder" + remedy},
      {"mkdir -m 755 '" + root.path() + "/real' && ln -s real '" + base + "'", ""},
      {"mkdir -m 757 '" + root.path() + "/real' && ln -s real '" + base + "'",
       refusal + "writable by group or others (mode 0757)" + remedy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prepare);
    // The base and any link target are removed first, so each case starts from a missing folder;
    // "true" keeps it missing, and createWorktree then creates it.
    testing::sh("rm -rf '" + base + "' '" + root.path() + "/real' && " + c.prepare);
    // A leftover inside, which a refused folder does not list.
    testing::sh("[ ! -d '" + base + "' ] || mkdir '" + base + "/k3x9q2-old'");
    auto checked = checkOwnFolder(base);
    // For a refused folder the first check in createWorktree fails before anything is made, with
    // checkOwnFolder's exact message; the 757 link's message has no "its link is ", since the link
    // passes and its target is refused.
    auto wt = createWorktree(repo, base, "k3x9q2", "Fix login", "");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      ASSERT_TRUE(wt) << wt.error().message();
      // The leftover shows up in the listing of an accepted folder.
      EXPECT_FALSE(listWorktreeDirs(base).empty());
      // Removal lets the next case create the same branch and worktree again.
      ASSERT_TRUE(removeWorktree(repo, wt->path, wt->branch));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      ASSERT_FALSE(wt);
      EXPECT_EQ(wt.error().message(), c.error);
      EXPECT_TRUE(listWorktreeDirs(base).empty());
      EXPECT_TRUE(indexBranchesByTaskID(repo).empty());
    }
  }
}

}  // namespace
}  // namespace orvane::git
