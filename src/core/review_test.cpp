/*
 * Tests Review::run against a temporary repository with one active task. Each check runs review in
 * a fresh Project with a RecordingUI and compares the full list of notices. framed builds the
 * usual three notices: the header, the body and the closing hint. The tests build the git state
 * with sh, read the expected text back from git itself, and vary the task record, the main
 * checkout and the working directory.
 */
#include "core/review.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/test_doubles.h"
#include "core/test_project.h"
#include "git/worktree.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

using testing::sh;

using namespace fakes;

// The fixture's name hides core::Review, so the class under test is named in full at 145.
class Review : public TestProject {
 protected:
  void SetUp() override {
    TestProject::SetUp();
    // `[~]` marks a1b2c3 as the active task; `[ ]` leaves b2c3d4 inactive.
    commitBacklog(
        "### Work <!-- id:l1 -->\n"
        "- [~] Fix login <!-- id:a1b2c3 -->\n"
        "- [ ] Later <!-- id:b2c3d4 -->\n");
  }

  // Runs review in a fresh Project and returns what it said.
  std::vector<Notice> review(const std::string& id, const std::string& workDir = "") {
    auto ui = std::make_unique<RecordingUI>();
    // The raw pointer stays valid while `project` owns the UI, and `notices` is copied out by the
    // return before `project` is destroyed.
    RecordingUI* seen = ui.get();
    Deps d = deps();
    d.workDir = workDir;
    d.ui = std::move(ui);
    Project project(std::move(d));
    auto r = core::Review(project).run(id);
    // run is expected to succeed even when it only warns.
    EXPECT_TRUE(r) << r.error().message();
    return seen->notices;
  }
  std::string worktree() { return TestProject::worktree("a1b2c3", "Fix login"); }
  std::vector<Notice> framed(const std::string& path, const std::string& body) const {
    return {{"Review \"Fix login\"\nWorktree: " + path + "\nBranch: task/a1b2c3-fix-login", "info"},
            {body, "info"},
            {"Use approve a1b2c3 to merge or discard a1b2c3 to reset.", "info"}};
  }
  // Strips the trailing newlines from sh output so it matches the git text that review shows
  // inside its sections.
  static std::string chomp(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

TEST_F(Review, NoActiveTaskIsAWarningNotAFailure) {
  root.write("app/TODO.md", "### Work <!-- id:l1 -->\n- [ ] Later <!-- id:b2c3d4 -->\n");
  // An empty id, an inactive task and an unknown id each give just the one warning, with no frame.
  for (const char* id : {"", "b2c3d4", "zzzzzz"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(review(id), (std::vector<Notice>{{"No active tasks to review", "warning"}}));
  }
}

TEST_F(Review, FreshBranchIsEmpty) {
  std::string path = worktree();
  EXPECT_EQ(review("a1b2c3"), framed(path, "No changes to review yet — the branch is empty."));
  // Without an id the one doing task is meant.
  EXPECT_EQ(review(""), framed(path, "No changes to review yet — the branch is empty."));
}

TEST_F(Review, CommittedUncommittedAndAdvancedBase) {
  std::string path = worktree();
  // A commit on the task branch fills the committed section.
  sh("echo hello > hello.txt && git add hello.txt && git commit -qm 'add hello'", path);
  // An edit that is not committed fills the uncommitted section.
  sh("echo edited >> seed.txt", path);
  // Empty commits on main add log lines but no diff, so main advances without changing the
  // committed section.
  sh("git commit -q --allow-empty -m 'main one' && git commit -q --allow-empty -m 'main two'",
     repo);
  std::string committed = chomp(sh("git diff main...HEAD", path).out);
  std::string uncommitted = chomp(sh("git diff", path).out);
  std::string log = chomp(sh("git log --oneline HEAD..main", path).out);
  // These checks guard the setup, so a failure points at the fixture rather than at review.
  ASSERT_NE(committed.find("+hello"), std::string::npos);
  ASSERT_NE(uncommitted.find("+edited"), std::string::npos);
  ASSERT_NE(log.find("main two"), std::string::npos);

  EXPECT_EQ(review("a1b2c3"),
            framed(path, "── Committed changes (main...HEAD) ──\n" + committed +
                             "\n\n── Uncommitted changes ──\n" + uncommitted +
                             "\n\n── main has advanced since the branch was created ──\n" + log +
                             "\n\nConsider rebasing before approving (git rebase main in the "
                             "worktree)."));
}

TEST_F(Review, OnlyTheSectionsThatHaveSomething) {
  std::string path = worktree();
  sh("echo edited >> seed.txt", path);
  // With just one section there is no blank-line joining and nothing before or after the body.
  EXPECT_EQ(review("a1b2c3"),
            framed(path, "── Uncommitted changes ──\n" + chomp(sh("git diff", path).out)));
}

TEST_F(Review, BaseBranchChoice) {
  std::string path = worktree();
  // Only the chosen base has a commit the task branch lacks, so the third
  // section names it.
  testing::TempDir plain;
  struct Case {
    const char* name;
    std::string recordBase;  // empty: no record
    std::string mainCheckout;
    std::string workDir;  // empty: the main repository
    std::string expected;
  };
  // Record "develop" beats the trunk checkout. With no record, the main repo's checkout "trunk" is
  // used. Inside the worktree, the task's own branch is skipped and the main repo's checkout is
  // used. In a plain non-repository directory, no branch is found and "main" is used.
  const Case cases[] = {
      {"record wins", "develop", "trunk", "", "develop"},
      {"checked-out branch", "", "trunk", "", "trunk"},
      {"inside the worktree: the main checkout's", "", "trunk", path, "trunk"},
      {"no branch known", "", "trunk", plain.path(), "main"},
  };
  // Each candidate base gets one empty commit of its own, so `HEAD..<base>` lists exactly that
  // base's commit and shows which base was picked.
  sh("git branch develop && git branch trunk", repo);
  sh("git checkout -q develop && git commit -q --allow-empty -m 'on develop'", repo);
  sh("git checkout -q trunk && git commit -q --allow-empty -m 'on trunk'", repo);
  sh("git checkout -q main && git commit -q --allow-empty -m 'on main'", repo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh("git checkout -q " + c.mainCheckout, repo);
    // Clears earlier records so that a case without a recordBase really has no record.
    std::filesystem::remove_all(home.path() + "/.orvane");
    if (!c.recordBase.empty()) {
      ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = "a1b2c3",
                                              .title = "Fix login",
                                              .branch = "task/a1b2c3-fix-login",
                                              .baseBranch = c.recordBase,
                                              .worktreePath = path,
                                              .agentHandle = "h"}));
    }
    auto notices = review("a1b2c3", c.workDir);
    // Empty commits leave the diffs blank, so the body holds only the advanced section.
    ASSERT_EQ(notices.size(), 3u);
    std::string log = chomp(sh("git log --oneline HEAD.." + c.expected, path).out);
    EXPECT_EQ(notices[1].message, "── " + c.expected +
                                      " has advanced since the branch was created ──\n" + log +
                                      "\n\nConsider rebasing before approving (git rebase " +
                                      c.expected + " in the worktree).");
  }
}

// Before worktree() runs there is no worktree directory, so all three git commands fail.
TEST_F(Review, GitFailuresBecomeSections) {
  // A doing task whose worktree was never made: every command fails.
  auto notices = review("a1b2c3");
  ASSERT_EQ(notices.size(), 3u);
  const std::string& body = notices[1].message;
  EXPECT_EQ(notices[1].level, "info");
  // rfind with position 0 checks for a prefix: the error text starts with the command line and
  // then ": ".
  EXPECT_EQ(body.rfind("── Committed-diff lookup failed ──\ngit diff main...HEAD: ", 0), 0u)
      << body;
  EXPECT_NE(body.find("\n\n── Uncommitted-diff lookup failed ──\ngit diff: "), std::string::npos);
  EXPECT_NE(body.find("\n\n── Could not check whether main advanced ──\ngit log --oneline "
                      "HEAD..main: "),
            std::string::npos);

  // A recorded base that no longer exists: the working tree itself is fine.
  std::string path = worktree();
  ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = "a1b2c3",
                                          .title = "Fix login",
                                          .branch = "task/a1b2c3-fix-login",
                                          .baseBranch = "gone",
                                          .worktreePath = path,
                                          .agentHandle = "h"}));
  notices = review("a1b2c3");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(
      notices[1].message.rfind("── Committed-diff lookup failed ──\ngit diff gone...HEAD: ", 0), 0u)
      << notices[1].message;
  // The worktree exists and is clean, so the plain diff succeeds blank and adds no section.
  EXPECT_EQ(notices[1].message.find("Uncommitted"), std::string::npos);
  // `HEAD..gone` fails too, so the advanced check reports its own error.
  EXPECT_NE(notices[1].message.find("\n\n── Could not check whether gone advanced ──\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::core
