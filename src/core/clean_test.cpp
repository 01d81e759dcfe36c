/*
 * Runs Clean against a real git repository built by the TestProject fixture, with a RecordingUI
 * that logs confirmations and notices and a FakeRunner that logs closed sessions. Each test lays
 * out worktrees, branches, leftover directories and task records, runs Clean once and checks what
 * was offered, what was kept with a warning, what git still lists afterwards and which records and
 * sessions are gone. Orphans are branches whose task id is missing from the backlog; they go only
 * when their base branch already contains their commits.
 */
#include "core/clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "backlog/parser.h"
#include "base/strings.h"
#include "core/errors.h"
#include "core/recovery.h"
#include "core/test_doubles.h"
#include "core/test_project.h"
#include "git/worktree.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

using testing::sh;
namespace fs = std::filesystem;

using namespace fakes;

// Statuses: [x] done, [~] in progress. a7a7a7 is done but has no branch, worktree or directory, so
// it is never offered. d4d4d4 is used as an orphan because no line here carries that id.
constexpr const char* kBacklog =
    "### Work <!-- id:l1 -->\n"
    "- [x] Shipped clean <!-- id:a1a1a1 -->\n"
    "- [x] Shipped dirty <!-- id:b2b2b2 -->\n"
    "- [~] Still going <!-- id:c3c3c3 -->\n"
    "- [x] Leftover dir <!-- id:e5e5e5 -->\n"
    "- [x] Branch only <!-- id:f6f6f6 -->\n"
    "- [x] Nothing left <!-- id:a7a7a7 -->\n";

class Clean : public TestProject {
 protected:
  void SetUp() override {
    TestProject::SetUp();
    commitBacklog(kBacklog);
    makeProject();
  }

  // The raw pointers are taken before ownership moves into Deps, so they stay valid for as long as
  // `project` lives. Calling this again replaces the UI, runner and project, which gives each loop
  // iteration an empty log.
  void makeProject() {
    auto u = std::make_unique<RecordingUI>();
    auto r = std::make_unique<FakeRunner>();
    ui = u.get();
    runner = r.get();
    Deps d = deps();
    d.runner = std::move(r);
    d.ui = std::move(u);
    project = std::make_unique<Project>(std::move(d));
  }
  Result<> runClean() { return core::Clean(*project).run(); }
  void record(const std::string& id, const std::string& handle) const {
    ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = id, .title = id, .agentHandle = handle}));
  }
  std::string worktrees() const {
    return sh("git worktree list --porcelain | sed -n 's/^worktree //p'", repo).out;
  }

  std::unique_ptr<Project> project;
  RecordingUI* ui = nullptr;
  FakeRunner* runner = nullptr;
};

// Five tasks are offered: a1, b2, e5, f6 and d4. d4 is an orphan with no commits beyond main, so
// checkOrphan drops it and it joins the removals. Only two are removed (a1 and d4): b2 is skipped
// for its uncommitted file, and e5 and f6 hit git errors during removal. a7 and c3 are never
// offered.
TEST_F(Clean, RemovesWhatFinishedTasksLeftAndKeepsUncommittedWork) {
  std::string clean = worktree("a1a1a1", "Shipped clean");
  std::string dirty = worktree("b2b2b2", "Shipped dirty");
  std::string going = worktree("c3c3c3", "Still going");
  std::string orphan = worktree("d4d4d4", "orphan");  // its task is gone from the backlog
  fs::create_directories(worktreeBase() + "/e5e5e5-leftover-dir/src");
  sh("git branch task/f6f6f6-branch-only", repo);
  sh("echo wip > wip.txt", dirty);
  record("a1a1a1", "pane-a");
  record("b2b2b2", "pane-b");
  record("d4d4d4", "workspace:unknown");

  ASSERT_TRUE(runClean());

  ASSERT_EQ(ui->asked.size(), 1u);
  EXPECT_EQ(ui->asked[0].first, "Clean 5 completed worktree(s)?");
  const std::string header = "The following worktrees and branches will be permanently deleted:\n";
  const std::string& detail = ui->asked[0].second;
  ASSERT_EQ(detail.rfind(header, 0), 0u) << detail;
  // Lines are sorted before comparing, so the check does not depend on the order in which tasks
  // were collected.
  auto lines = split(detail.substr(header.size()), '\n');
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"  - Branch only (task/f6f6f6-branch-only)",
                                             "  - Leftover dir (task/e5e5e5-leftover-dir)",
                                             "  - Shipped clean (task/a1a1a1-shipped-clean)",
                                             "  - Shipped dirty (task/b2b2b2-shipped-dirty)",
                                             "  - d4d4d4 (task/d4d4d4-orphan)"}));

  ASSERT_EQ(ui->notices.size(), 1u);
  const Notice& n = ui->notices[0];
  EXPECT_EQ(n.level, "warning");
  const std::string summary = "Cleaned 2/5 worktrees. Errors:\n";
  ASSERT_EQ(n.message.rfind(summary, 0), 0u) << n.message;
  const std::string& m = n.message;
  EXPECT_NE(
      m.find("\nShipped dirty: worktree has uncommitted changes at " + dirty + " — skipped\n"),
      std::string::npos)
      << m;
  // The branch of a leftover directory never existed; the branch-only task
  // has no worktree to remove. Both are reported, the rest still happens.
  auto leftover = m.find(
      "\nLeftover dir: worktree cleanup issues: worktree remove: git worktree "
      "remove " +
      worktreeBase() + "/e5e5e5-leftover-dir --force: ");
  auto leftoverBranch = m.find("; branch -D: git branch -D task/e5e5e5-leftover-dir: ");
  auto branchOnly = m.find(
      "\nBranch only: worktree cleanup issues: worktree remove: git worktree "
      "remove " +
      worktreeBase() + "/f6f6f6 --force: ");
  // e5's error covers both steps: its directory is removed, but its branch was never created. f6's
  // worktree path falls back to base/f6f6f6, which does not exist, yet its branch is deleted, so
  // its error must not mention branch -D.
  ASSERT_NE(leftover, std::string::npos) << m;
  ASSERT_NE(branchOnly, std::string::npos) << m;
  EXPECT_LT(leftover, leftoverBranch);
  EXPECT_LT(leftoverBranch, branchOnly);
  EXPECT_EQ(m.find("branch -D", branchOnly), std::string::npos) << m;

  EXPECT_EQ(branches(), "main\ntask/b2b2b2-shipped-dirty\ntask/c3c3c3-still-going\n");
  EXPECT_EQ(worktrees(), repo + "\n" + dirty + "\n" + going + "\n");
  EXPECT_EQ(testing::slurp(dirty + "/wip.txt"), "wip\n");
  for (const auto& gone : {clean, orphan, worktreeBase() + "/e5e5e5-leftover-dir"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // b2 is skipped before its record is read, so pane-b stays open and its record stays. d4's
  // handle "workspace:unknown" is not closed, but its record is still deleted.
  EXPECT_EQ(runner->closed, std::vector<std::string>{"pane-a"});
  EXPECT_FALSE(fs::exists(recordPath("a1a1a1")));
  EXPECT_FALSE(fs::exists(recordPath("d4d4d4")));
  EXPECT_TRUE(fs::exists(recordPath("b2b2b2")));
  // Clean only reads the backlog and never rewrites it.
  EXPECT_EQ(root.read("app/TODO.md"), kBacklog);
}

// A task line deleted or mistyped must not cost the work on its branch: a
// branch whose task is gone goes only when its base has all its commits.
TEST_F(Clean, BranchesOfVanishedTasksGoOnlyWhenTheirWorkIsMerged) {
  auto commitIn = [](const std::string& dir, const std::string& file) {
    sh("echo " + file + " > " + file + " && git add " + file + " && git commit -qm " + file, dir);
  };
  std::string deleted = worktree("d1d1d1", "Deleted line");
  commitIn(deleted, "work.txt");
  std::string merged = worktree("d2d2d2", "Merged");
  commitIn(merged, "merged.txt");
  sh("git merge -q --no-ff -m merge task/d2d2d2-merged", repo);
  std::string develop = worktree("d3d3d3", "Merged into develop");
  commitIn(develop, "develop.txt");
  sh("git branch develop task/d3d3d3-merged-into-develop", repo);
  ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = "d3d3d3", .baseBranch = "develop"}));
  std::string lostBase = worktree("d4d4d4", "Base deleted");
  ASSERT_TRUE(writeTaskMeta(home.path(),
                            {.taskID = "d4d4d4", .baseBranch = "gone", .agentHandle = "pane-d"}));
  std::string shipped = worktree("a1a1a1", "Shipped clean");
  commitIn(shipped, "shipped.txt");  // done: goes whatever its base holds
  // The tip and the file hashes are captured before running, so the kept worktree can be proven
  // unchanged afterwards, untracked files included.
  const std::string tip = sh("git rev-parse task/d1d1d1-deleted-line", repo).out;
  const std::string files =
      sh("git ls-files -co --exclude-standard | xargs sha256sum", deleted).out;

  ASSERT_TRUE(runClean());

  // Kept warnings come out in branch order, because collectDoneTasks walks a std::map keyed by
  // branch, so d1 comes before d4. d2 was merged into main and d3's commit is in develop, the base
  // named by its record; with a1 that makes three removed.
  ASSERT_EQ(ui->notices.size(), 3u);
  EXPECT_EQ(ui->notices[0],
            (Notice{"Kept task/d1d1d1-deleted-line: its task is not in TODO.md and it has 1 "
                    "commit(s) that main does not contain. To delete it anyway: git worktree "
                    "remove --force " +
                        deleted + " && git branch -D task/d1d1d1-deleted-line",
                    "warning"}));
  // The "gone" branch does not exist, so countCommits fails. Only the start and end of this
  // message are checked, because the middle is git's own error text.
  const std::string noBase =
      "Kept task/d4d4d4-base-deleted: its task is not in TODO.md and its commits could not be "
      "compared with gone (git rev-list --count gone..task/d4d4d4-base-deleted: exit status 128: "
      "fatal: ";
  EXPECT_EQ(ui->notices[1].level, "warning");
  EXPECT_EQ(ui->notices[1].message.rfind(noBase, 0), 0u) << ui->notices[1].message;
  EXPECT_NE(ui->notices[1].message.find("). To delete it anyway: git worktree remove --force " +
                                        lostBase + " && git branch -D task/d4d4d4-base-deleted"),
            std::string::npos)
      << ui->notices[1].message;
  EXPECT_EQ(ui->notices[2], (Notice{"Cleaned 3 completed worktree(s).", "info"}));
  ASSERT_EQ(ui->asked.size(), 1u);
  EXPECT_EQ(ui->asked[0].first, "Clean 3 completed worktree(s)?");

  // The kept ones are untouched, pane and record included.
  EXPECT_EQ(sh("git rev-parse task/d1d1d1-deleted-line", repo).out, tip);
  EXPECT_EQ(sh("git ls-files -co --exclude-standard | xargs sha256sum", deleted).out, files);
  EXPECT_EQ(sh("git status --porcelain", deleted).out, "");
  EXPECT_TRUE(fs::exists(recordPath("d4d4d4")));
  // d4 is kept, so pane-d is never closed. No removed task has a record with a handle, so nothing
  // else is closed.
  EXPECT_TRUE(runner->closed.empty());
  EXPECT_EQ(branches(), "develop\nmain\ntask/d1d1d1-deleted-line\ntask/d4d4d4-base-deleted\n");
  EXPECT_EQ(worktrees(), repo + "\n" + deleted + "\n" + lostBase + "\n");
}

TEST_F(Clean, AnotherBacklogTakingOverKeepsTheWorkOfTheFirst) {
  std::string going = worktree("c3c3c3", "Still going");
  sh("echo wip > wip.txt && git add wip.txt && git commit -qm wip", going);
  root.write("app/TODO.local.md", "### Mine <!-- id:l9 -->\n- [ ] Private <!-- id:f9f9f9 -->\n");
  ASSERT_TRUE(runClean());
  EXPECT_EQ(ui->notices,
            (std::vector<Notice>{
                {"Kept task/c3c3c3-still-going: its task is not in TODO.local.md and it has 1 "
                 "commit(s) that main does not contain. To delete it anyway: git worktree remove "
                 "--force " +
                     going + " && git branch -D task/c3c3c3-still-going",
                 "warning"},
                {"No completed task worktrees to clean up.", "info"}}));
  EXPECT_TRUE(ui->asked.empty());
  EXPECT_EQ(testing::slurp(going + "/wip.txt"), "wip\n");
}

TEST_F(Clean, NothingToClean) {
  worktree("c3c3c3", "Still going");
  ASSERT_TRUE(runClean());
  EXPECT_TRUE(ui->asked.empty());
  EXPECT_EQ(ui->notices,
            (std::vector<Notice>{{"No completed task worktrees to clean up.", "info"}}));
}

// The front matter makes parsing fail, as the direct parse proves first. Clean must then fail with
// the parser's error behind "parse tasks: " and touch nothing.
TEST_F(Clean, UnreadableBacklogFails) {
  writeBacklog("---\nrunner: screen\n---\n### Work\n- [x] Shipped <!-- id:a1a1a1 -->\n");
  std::string path = worktree("a1a1a1", "Shipped");
  auto parsed = backlog::parseTasks(root.file("app/TODO.md"));
  ASSERT_FALSE(parsed);
  auto r = runClean();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse tasks: " + parsed.error().message());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(ui->notices.empty());
}

// A "no" answer ends run successfully, while a failed prompt passes its error through unchanged.
// Neither case produces a notice or removes anything.
TEST_F(Clean, DeclinedOrFailedConfirmationRemovesNothing) {
  std::string path = worktree("a1a1a1", "Shipped clean");
  for (Result<bool> answer : {Result<bool>(false), Result<bool>(fail("no terminal"))}) {
    makeProject();
    ui->answer = answer;
    auto r = runClean();
    EXPECT_EQ(r.has_value(), answer.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), "no terminal");
    }
    EXPECT_TRUE(ui->notices.empty());
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(branches(), "main\ntask/a1a1a1-shipped-clean\n");
}

// Both loop branches would be offered if the main checkout were not excluded: a1 is done, and d4
// is an orphan with no unmerged commits. Each iteration switches back to main and deletes the
// branch, so the next one starts from main alone.
TEST_F(Clean, MainCheckoutIsNeverOffered) {
  // The main checkout on a task branch: a done task's, or one whose task is
  // not in the backlog.
  for (const char* branch : {"task/a1a1a1-shipped-clean", "task/d4d4d4-orphan"}) {
    SCOPED_TRACE(branch);
    makeProject();
    sh(std::string("git checkout -q -b ") + branch, repo);
    ASSERT_TRUE(runClean());
    EXPECT_EQ(ui->notices,
              (std::vector<Notice>{{"No completed task worktrees to clean up.", "info"}}));
    EXPECT_TRUE(fs::exists(repo + "/TODO.md"));
    EXPECT_EQ(sh("git branch --show-current", repo).out, std::string(branch) + "\n");
    sh(std::string("git checkout -q main && git branch -q -D ") + branch, repo);
  }
}

TEST_F(Clean, WorktreeGitCannotReadIsKept) {
  std::string path = worktree("a1a1a1", "Shipped clean");
  // A damaged index: git cannot tell whether there are changes.
  std::string gitDir = sh("git rev-parse --git-dir", path).out;
  gitDir.pop_back();
  root.write("damaged-index", "not an index");
  fs::copy_file(root.file("damaged-index"), gitDir + "/index",
                fs::copy_options::overwrite_existing);
  // The worktree is registered and present, so a failed status check counts as unknown and the
  // worktree is skipped rather than removed.
  ASSERT_TRUE(runClean());
  ASSERT_EQ(ui->notices.size(), 1u);
  EXPECT_EQ(ui->notices[0].level, "warning");
  const std::string head =
      "Cleaned 0/1 worktrees. Errors:\nShipped clean: could not check for "
      "uncommitted changes at " +
      path + " — skipped: git status --short: ";
  EXPECT_EQ(ui->notices[0].message.rfind(head, 0), 0u) << ui->notices[0].message;
  EXPECT_TRUE(fs::exists(path + "/seed.txt"));
  EXPECT_EQ(branches(), "main\ntask/a1a1a1-shipped-clean\n");
}

// An agent that is already gone (ErrAgentNotFound, even when wrapped) counts as success. Any other
// close failure is reported as an issue, but the worktree, record and branch are still removed.
TEST_F(Clean, ClosingTheAgentSession) {
  struct Case {
    const char* name;
    Result<> close;
    Notice notice;
  };
  const Case cases[] = {
      {"closed", {}, {"Cleaned 1 completed worktree(s).", "info"}},
      {"already gone",
       fail(runners::ErrAgentNotFound.wrap("tmux kill-pane")),
       {"Cleaned 1 completed worktree(s).", "info"}},
      {"close fails",
       fail("boom"),
       {"Cleaned 1/1 worktrees. Errors:\nShipped clean: close session pane-a: boom", "warning"}},
  };
  // Every iteration recreates the worktree and record and builds a new project, so the runner's
  // closeResult and its log start fresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = worktree("a1a1a1", "Shipped clean");
    record("a1a1a1", "pane-a");
    makeProject();
    runner->closeResult = c.close;
    ASSERT_TRUE(runClean());
    EXPECT_EQ(runner->closed, std::vector<std::string>{"pane-a"});
    EXPECT_EQ(ui->notices, std::vector<Notice>{c.notice});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(recordPath("a1a1a1")));
    EXPECT_EQ(branches(), "main\n");
  }
}

TEST_F(Clean, TrackedEntryOfACleanedTaskIsDropped) {
  // Tracked while it ran; approved since by another process.
  writeBacklog("### Work <!-- id:l1 -->\n- [~] Shipped clean <!-- id:a1a1a1 -->\n");
  worktree("a1a1a1", "Shipped clean");
  // Recovery is run while the task is still in progress, so the project tracks it; the backlog is
  // then flipped to done, standing in for an approval made by another process.
  ASSERT_EQ(Recovery(*project).run().value_or(-1), 1);
  writeBacklog("### Work <!-- id:l1 -->\n- [x] Shipped clean <!-- id:a1a1a1 -->\n");
  ASSERT_TRUE(runClean());
  // Clean calls untrackTask for every ref it processes, even when no record exists, so the stale
  // entry is dropped.
  EXPECT_TRUE(project->tracked().empty());
  EXPECT_TRUE(runner->closed.empty());  // no record, no pane known
}

}  // namespace
}  // namespace orvane::core
