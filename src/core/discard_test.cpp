/*
 * Tests Discard against a real git repository with a fake runner and a recording UI. Each test
 * commits the four-task backlog, creates worktrees and task records as needed, runs a discard, and
 * then checks the backlog text, branches, worktrees, records, closed panes and the one notice. The
 * cases cover the normal path, nothing to discard, approved work, a declined confirmation, and
 * partial failures, where later steps must still run and their warnings must be joined into one
 * message.
 */
#include "core/discard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

// Lines: 2 a1b2c3 (doing), 4 b2c3d4 (review), 5 c3d4e5 (todo), 6 d4e5f6 (done).
constexpr const char* kBacklog =
    "### Work <!-- id:l1 -->\n"
    "- [~] Fix login <!-- id:a1b2c3 -->\n"
    "  > Make the redirect work.\n"
    "- [?] Polish UI <!-- id:b2c3d4 -->\n"
    "- [ ] Never started <!-- id:c3d4e5 -->\n"
    "- [x] Shipped <!-- id:d4e5f6 -->\n";

// Fixture holding the project under test and raw pointers to its UI and runner doubles.
class Discard : public TestProject {
 protected:
  void SetUp() override {
    TestProject::SetUp();
    commitBacklog(kBacklog);
    makeProject();
  }

  // The doubles are owned by Deps and then by the Project, so ui and runner stay valid only until
  // the next call. Each call gives a fresh project whose notices, questions and closed panes start
  // empty, which is why loops call it once per case.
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
  Result<> discard(const std::string& id) { return core::Discard(*project).run(id); }
  // Replaces the first occurrence of from, which must be present in text.
  static std::string withLine(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  }
  // Writes the task record the discard reads back. An empty runnerKind stands for a record that
  // names no multiplexer.
  void record(const std::string& id, const std::string& handle,
              const std::string& runnerKind = "") const {
    ASSERT_TRUE(
        writeTaskMeta(home.path(), {.taskID = id,
                                    .title = "Fix login",
                                    .branch = "task/a1b2c3-fix-login",
                                    .baseBranch = "main",
                                    .worktreePath = root.file("worktree-app/a1b2c3-fix-login"),
                                    .agentHandle = handle,
                                    .runnerKind = runnerKind}));
  }

  std::unique_ptr<Project> project;
  RecordingUI* ui = nullptr;
  FakeRunner* runner = nullptr;
};

TEST_F(Discard, RemovesEverythingOfTheTaskAndNothingElse) {
  std::string mine = worktree("a1b2c3", "Fix login");
  std::string other = worktree("b2c3d4", "Polish UI");
  sh("echo wip > wip.txt && echo changed >> seed.txt", mine);  // lost on purpose
  record("a1b2c3", "pane-a");

  ASSERT_TRUE(discard("a1b2c3"));

  EXPECT_EQ(ui->asked, (std::vector<std::pair<std::string, std::string>>{
                           {"Discard task?",
                            "This will delete the worktree and branch for \"Fix login\", reset the "
                            "task to todo in TODO.md, and close the workspace. All changes will be "
                            "lost."}}));
  EXPECT_EQ(ui->notices,
            (std::vector<Notice>{{"\"Fix login\" discarded and reset to todo", "info"}}));
  EXPECT_EQ(backlog(), withLine(kBacklog, "- [~] Fix login", "- [ ] Fix login"));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other + "/seed.txt"));
  EXPECT_EQ(branches(), "main\ntask/b2c3d4-polish-ui\n");
  EXPECT_EQ(sh("git worktree list --porcelain | grep '^worktree '", repo).out,
            "worktree " + repo + "\nworktree " + other + "\n");
  EXPECT_FALSE(fs::exists(recordPath("a1b2c3")));
  EXPECT_EQ(runner->closed, std::vector<std::string>{"pane-a"});
  EXPECT_EQ(sh("git status --porcelain", repo).out, " M TODO.md\n");
}

TEST_F(Discard, NothingToDiscard) {
  writeBacklog(
      "### Work <!-- id:l1 -->\n"
      "- [ ] Never started <!-- id:c3d4e5 -->\n"
      "- [x] Shipped <!-- id:d4e5f6 -->\n");
  const std::string before = backlog();
  struct Case {
    const char* id;
    bool ok;
    Notice notice;
  };
  const Case cases[] = {
      {"c3d4e5", true, {"task already reset — nothing to discard", "info"}},
      {"zzzzzz", false, {"No active tasks to discard", "warning"}},
      {"d4e5f6", false, {"No active tasks to discard", "warning"}},  // done is not "reset"
      {"", false, {"No active tasks to discard", "warning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    makeProject();
    auto r = discard(c.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(errors::is(r.error(), ErrTaskNotActive));
      EXPECT_EQ(r.error().message(), "task not found or not in an active state");
    }
    EXPECT_EQ(ui->notices, std::vector<Notice>{c.notice});
    EXPECT_TRUE(ui->asked.empty());
  }
  EXPECT_EQ(backlog(), before);
}

// A done task that still has its worktree is refused before confirmation, so its row, worktree and
// merged branch all stay.
TEST_F(Discard, ApprovedTaskWithItsWorktreeIsNotDiscarded) {
  const std::string wt = worktree("d4e5f6", "Shipped");
  const std::string before = backlog();
  auto r = discard("d4e5f6");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrTaskNotActive));
  EXPECT_EQ(ui->notices.back(),
            (Notice{"\"Shipped\" is done — approved work is not discarded; run `orvane clean` to "
                    "remove its worktree",
                    "warning"}));
  EXPECT_TRUE(ui->asked.empty());
  EXPECT_EQ(backlog(), before);
  EXPECT_TRUE(fs::exists(wt));
  EXPECT_NE(branches().find("task/d4e5f6-shipped"), std::string::npos);
}

// A no answer returns success, and a failed confirmation returns that error. In both cases nothing
// is removed, closed or announced.
TEST_F(Discard, DeclinedOrFailedConfirmationChangesNothing) {
  std::string path = worktree("a1b2c3", "Fix login");
  record("a1b2c3", "pane-a");
  for (Result<bool> answer : {Result<bool>(false), Result<bool>(fail("no terminal"))}) {
    makeProject();
    ui->answer = answer;
    auto r = discard("a1b2c3");
    EXPECT_EQ(r.has_value(), answer.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), "no terminal");
    }
    EXPECT_TRUE(ui->notices.empty());
    EXPECT_EQ(ui->asked.size(), 1u);
    EXPECT_TRUE(runner->closed.empty());
  }
  EXPECT_EQ(backlog(), kBacklog);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(recordPath("a1b2c3")));
  EXPECT_EQ(branches(), "main\ntask/a1b2c3-fix-login\n");
}

// With the directory gone, the stale worktree is pruned first so that the branch can be deleted;
// afterwards only the main worktree is listed.
TEST_F(Discard, WorktreeDeletedByHandStillLosesItsBranch) {
  std::string path = worktree("a1b2c3", "Fix login");
  fs::remove_all(path);
  ASSERT_TRUE(discard("a1b2c3"));
  EXPECT_EQ(ui->notices,
            (std::vector<Notice>{{"\"Fix login\" discarded and reset to todo", "info"}}));
  EXPECT_EQ(branches(), "main\n");
  EXPECT_EQ(sh("git worktree list --porcelain | grep -c '^worktree '", repo).out, "1\n");
  EXPECT_EQ(backlog(), withLine(kBacklog, "- [~] Fix login", "- [ ] Fix login"));
}

// A not-found error from the runner counts as closed. For a handle that names no real pane, and
// for a task with no record, the runner is never asked to close anything. Every case ends with the
// plain success notice.
TEST_F(Discard, ClosingThePane) {
  const std::string ok = "\"Fix login\" discarded and reset to todo";
  struct Case {
    const char* name;
    std::string handle;  // empty: no record
    Result<> close;
    std::vector<std::string> closed;
    Notice notice;
  };
  const Case cases[] = {
      {"closed", "pane-a", {}, {"pane-a"}, {ok, "info"}},
      {"already gone",
       "pane-a",
       fail(runners::ErrAgentNotFound.wrap("tmux kill-pane")),
       {"pane-a"},
       {ok, "info"}},
      {"no real pane", "workspace:unknown", fail("must not be called"), {}, {ok, "info"}},
      {"no record", "", fail("must not be called"), {}, {ok, "info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBacklog(kBacklog);
    // Removes earlier cases' records so that the no-record case really has none.
    fs::remove_all(home.path() + "/.orvane/tasks");
    if (!c.handle.empty()) record("a1b2c3", c.handle);
    makeProject();
    runner->closeResult = c.close;
    ASSERT_TRUE(discard("a1b2c3"));
    EXPECT_EQ(runner->closed, c.closed);
    EXPECT_EQ(ui->notices, std::vector<Notice>{c.notice});
    EXPECT_EQ(backlog(), withLine(kBacklog, "- [~] Fix login", "- [ ] Fix login"));
  }
}

// When closing fails, the warning ends with the close command for the task's multiplexer. The
// record's runner kind is used first, and the backlog's front matter runner only when the record
// is empty, as in the sixth case. A handle with no session to name, such as "7" or ":.", gets the
// generic advice instead.
TEST_F(Discard, FailedCloseNamesTheCommandOfTheTasksMultiplexer) {
  struct Case {
    const char* handle;
    const char* recordKind;   // as the record has it
    const char* backlogKind;  // the front matter's runner, for records without one
    const char* advice;
  };
  const Case cases[] = {
      {"orvane-a1b2c3-app-Fix-login:0.0", "tmux", "cmux",
       "Run `tmux kill-session -t orvane-a1b2c3-app-Fix-login` manually."},
      {"orvane-a1b2c3-app-Fix-user's-login", "tmux", "cmux",
       "Run `tmux kill-session -t 'orvane-a1b2c3-app-Fix-user'\\''s-login'` manually."},
      {"orvane-a1b2c3:3", "zellij", "tmux",
       "Run `zellij delete-session -f orvane-a1b2c3` manually."},
      {"surface:4@workspace:7", "cmux", "tmux",
       "Run `cmux close-workspace --workspace workspace:7` manually."},
      {"workspace:7", "cmux", "tmux",
       "Run `cmux close-workspace --workspace workspace:7` manually."},
      {"orvane-a1b2c3:0.0", "", "tmux", "Run `tmux kill-session -t orvane-a1b2c3` manually."},
      {"7", "zellij", "tmux", "Close it manually."},  // no session to name
      // What older versions recorded for a title tmux could not name.
      {":.", "tmux", "cmux", "Close it manually."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    writeBacklog(std::string("---\nrunner: ") + c.backlogKind + "\n---\n" + kBacklog);
    record("a1b2c3", c.handle, c.recordKind);
    makeProject();
    // Any failure other than not-found produces a warning.
    runner->closeResult = fail("boom");
    ASSERT_TRUE(discard("a1b2c3"));
    EXPECT_EQ(ui->notices,
              (std::vector<Notice>{{std::string("\"Fix login\" discarded. "
                                                "Discarded but warnings: close agent ") +
                                        c.handle + " after retries: boom. " + c.advice,
                                    "warning"}}));
  }
}

TEST_F(Discard, LaterStepsRunWhenEarlierOnesFail) {
  // Tracked with a line number, then the backlog disappears; a plain
  // directory (no worktree, no branch) stands where the worktree should be.
  std::string path = worktree("a1b2c3", "Fix login");
  record("a1b2c3", "pane-a");
  // Recovery tracks the worktree with the line number the task has now.
  ASSERT_EQ(Recovery(*project).run().value_or(-1), 1);
  sh("git worktree remove --force " + path + " && git branch -D task/a1b2c3-fix-login", repo);
  fs::create_directories(path + "/leftover");
  fs::remove(root.file("app/TODO.md"));
  runner->closeResult = fail("no server");

  ASSERT_TRUE(discard("a1b2c3"));

  ASSERT_EQ(ui->notices.size(), 1u);
  const Notice& n = ui->notices[0];
  EXPECT_EQ(n.level, "warning");
  const std::string head = "\"Fix login\" discarded. Discarded but warnings: mark todo: ";
  EXPECT_EQ(n.message.rfind(head, 0), 0u) << n.message;
  auto cleanup = n.message.find(
      "; cleanup: worktree cleanup issues: worktree remove: git worktree "
      "remove " +
      path + " --force: ");
  auto branch = n.message.find("; branch -D: git branch -D task/a1b2c3-fix-login: ");
  auto close = n.message.find("; close agent pane-a after retries: no server. Close it manually.");
  EXPECT_NE(cleanup, std::string::npos) << n.message;
  EXPECT_NE(branch, std::string::npos) << n.message;
  EXPECT_NE(close, std::string::npos) << n.message;
  EXPECT_LT(cleanup, branch);
  EXPECT_LT(branch, close);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(recordPath("a1b2c3")));
  EXPECT_TRUE(project->tracked().empty());
}

TEST_F(Discard, TrackedLineNumbersAreCheckedAgainstTheBacklog) {
  worktree("a1b2c3", "Fix login");
  std::string polish = worktree("b2c3d4", "Polish UI");
  ASSERT_EQ(Recovery(*project).run().value_or(-1), 2);
  // Lines added above the tracked tasks since they were recovered.
  std::string moved =
      withLine(kBacklog, "- [~] Fix login", "- [~] Newcomer <!-- id:e5f6a7 -->\n- [~] Fix login");
  writeBacklog(moved);

  ASSERT_TRUE(discard("a1b2c3"));
  EXPECT_EQ(backlog(), withLine(moved, "- [~] Fix login", "- [ ] Fix login"));
  auto left = project->tracked();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->second.taskID, "b2c3d4");

  // A tracked task whose line is gone from the backlog: nothing is reset,
  // and the message says why.
  std::string gone = withLine(moved, "- [?] Polish UI <!-- id:b2c3d4 -->\n", "");
  writeBacklog(gone);
  makeProject();
  writeBacklog(moved);
  ASSERT_EQ(Recovery(*project).run().value_or(-1), 1);
  writeBacklog(gone);
  ASSERT_TRUE(discard("b2c3d4"));
  EXPECT_EQ(ui->notices, (std::vector<Notice>{{"\"Polish UI\" discarded. Discarded but warnings: "
                                               "mark todo: task b2c3d4 is no longer in TODO.md",
                                               "warning"}}));
  EXPECT_EQ(backlog(), gone);
  EXPECT_FALSE(fs::exists(polish));
  EXPECT_TRUE(project->tracked().empty());
}

}  // namespace
}  // namespace orvane::core
