/*
 * Exercises `Recovery::run` against a real repository and home directory set up by TestProject.
 * Backlogs hold tasks in every status, and worktrees and task records are created to match. The
 * checks cover the returned count, the single skip log line, and the resulting tracked table keyed
 * by pane handle. Further cases cover two tasks sharing one handle, backlog read failures that
 * leave the table empty, and a local backlog taking precedence over the shared one. A second run
 * is shown to replace entries rather than add to them.
 */
#include "core/recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/console_ui.h"
#include "core/test_project.h"
#include "git/worktree.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

// The table in a form gtest prints readably.
std::map<std::string, std::string> encoded(const std::map<std::string, TrackedTask>& table) {
  // Two tables compare equal here when their handles match and each entry's encoded record
  // matches.
  std::map<std::string, std::string> out;
  for (const auto& [handle, task] : table) out[handle] = encodeTaskMeta(task);
  return out;
}

class Recover : public TestProject {
 protected:
  // Each call gives a fresh Project with a console UI, so its tracked table starts empty.
  std::unique_ptr<Project> makeProject() {
    Deps d = deps();
    d.ui = std::make_unique<ConsoleUI>();
    return std::make_unique<Project>(std::move(d));
  }
};

TEST_F(Recover, TracksActiveTasksWhoseWorktreeExists) {
  // Each line exercises one path through run: a record with a pane, no record, a worktree removed
  // after dispatch, inactive statuses, an undecodable record, and a task with no footprint at all.
  root.write("app/TODO.md",
             "### Work <!-- id:l1 -->\n"
             "- [~] Fix login <!-- id:a1b2c3 -->\n"  // line 2: record with a pane
             "- [?] Polish UI <!-- id:b2c3d4 -->\n"  // line 3: no record
             "- [~] Add docs <!-- id:c3d4e5 -->\n"   // line 4: no record either
             "- [~] Gone away <!-- id:d4e5f6 -->\n"  // line 5: worktree deleted
             "- [ ] Not started <!-- id:e5f6a7 -->\n"
             "- [x] Finished <!-- id:f6a7b8 -->\n"
             "- [?] Bad record <!-- id:a7b8c9 -->\n"       // line 8
             "- [?] Typed by hand <!-- id:b8c9d0 -->\n");  // never dispatched
  const std::string login = worktree("a1b2c3", "Fix login");
  const std::string polish = worktree("b2c3d4", "Polish UI");
  const std::string docs = worktree("c3d4e5", "Add docs");
  const std::string bad = worktree("a7b8c9", "Bad record");
  // Worktrees of tasks that are not active are left out.
  worktree("e5f6a7", "Not started");
  worktree("f6a7b8", "Finished");
  // The record's title, line, branch, base branch and path all disagree with the backlog. The
  // expectation therefore shows that only the four agent fields are taken from it.
  ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = "a1b2c3",
                                          .title = "Old title",
                                          .lineNumber = 40,
                                          .branch = "task/a1b2c3-old",
                                          .baseBranch = "develop",
                                          .worktreePath = "/elsewhere",
                                          .agentHandle = "orvane-a1b2c3:0.0",
                                          .runnerKind = "tmux",
                                          .agentID = "claude",
                                          .agentLabel = "Claude",
                                          .listID = "l1",
                                          .orchestratorHandle = "main",
                                          .orchestratorRunnerKind = "tmux"}));
  // An undecodable record is treated like no record: the task is still tracked, under
  // `recovered-a7b8c9`.
  home.write(".orvane/tasks/a7b8c9/meta.json", "{broken");
  // Its record says it was dispatched; the worktree was deleted since.
  ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = "d4e5f6", .agentHandle = "%4"}));

  auto project = makeProject();
  auto count = Recovery(*project).run();
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 4);

  const std::string gone = root.file("worktree-app/d4e5f6-gone-away");
  // Only the missing-worktree case is logged; tasks filtered out for status or footprint produce
  // no log line.
  EXPECT_EQ(logs, (std::vector<std::string>{"recover: skipping d4e5f6 (Gone away) — worktree "
                                            "missing at " +
                                            gone}));

  // Branch, path, title and line come from the backlog; only the agent's
  // fields from the record. A task without a pane is keyed by its id but
  // keeps an empty handle: there is no pane to close.
  std::map<std::string, TrackedTask> want = {
      {"orvane-a1b2c3:0.0",
       {.taskID = "a1b2c3",
        .title = "Fix login",
        .lineNumber = 2,
        .branch = "task/a1b2c3-fix-login",
        .worktreePath = login,
        .agentHandle = "orvane-a1b2c3:0.0",
        .runnerKind = "tmux",
        .agentID = "claude",
        .agentLabel = "Claude"}},
      {"recovered-b2c3d4",
       {.taskID = "b2c3d4",
        .title = "Polish UI",
        .lineNumber = 3,
        .branch = "task/b2c3d4-polish-ui",
        .worktreePath = polish}},
      {"recovered-c3d4e5",
       {.taskID = "c3d4e5",
        .title = "Add docs",
        .lineNumber = 4,
        .branch = "task/c3d4e5-add-docs",
        .worktreePath = docs}},
      {"recovered-a7b8c9",
       {.taskID = "a7b8c9",
        .title = "Bad record",
        .lineNumber = 8,
        .branch = "task/a7b8c9-bad-record",
        .worktreePath = bad}},
  };
  EXPECT_EQ(encoded(project->tracked()), encoded(want));

  // The skipped task is still what the status scan finds first.
  ConsoleUI ui;
  // This scan reads the backlog, not the table. With several candidates the console answer goes to
  // the first in file order, so a1b2c3 comes back.
  auto active = project->findActiveByStatus(ui);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->taskID, "a1b2c3");

  // Recovering again replaces the entries instead of adding to them.
  EXPECT_EQ(*Recovery(*project).run(), 4);
  EXPECT_EQ(encoded(project->tracked()), encoded(want));
}

// Both records name the pane %5. Entries are keyed by handle, so the later task in file order, b2,
// overwrites a1, yet run still reports 2 because it counts before the merge.
TEST_F(Recover, OneHandleHoldsOneTask) {
  root.write("app/TODO.md", "### Work\n- [~] First <!-- id:a1 -->\n- [~] Second <!-- id:b2 -->\n");
  worktree("a1", "First");
  worktree("b2", "Second");
  for (const char* id : {"a1", "b2"}) {
    ASSERT_TRUE(writeTaskMeta(home.path(), {.taskID = id, .agentHandle = "%5"}));
  }
  auto project = makeProject();
  EXPECT_EQ(*Recovery(*project).run(), 2);
  auto table = project->tracked();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("%5").taskID, "b2");
}

TEST_F(Recover, BacklogFailuresAreReturned) {
  auto project = makeProject();
  auto missing = Recovery(*project).run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + repo + "/TODO.md: no such file or directory");

  // A sync value other than rebase or merge fails the parse, and run returns before the table is
  // touched.
  root.write("app/TODO.md", "---\nsync: squash\n---\n### L\n- [~] T <!-- id:a1 -->\n");
  auto invalid = Recovery(*project).run();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid sync \"squash\": expected rebase or merge");
  EXPECT_TRUE(project->tracked().empty());
}

TEST_F(Recover, ReadsTheLocalBacklogWhenThereIsOne) {
  root.write("app/TODO.md", "### L\n- [~] Shared <!-- id:a1 -->\n");
  root.write("app/TODO.local.md", "### L\n- [?] Mine <!-- id:b2 -->\n");
  worktree("a1", "Shared");
  worktree("b2", "Mine");
  auto project = makeProject();
  EXPECT_EQ(*Recovery(*project).run(), 1);
  auto table = project->tracked();
  ASSERT_EQ(table.count("recovered-b2"), 1u);
}

}  // namespace
}  // namespace orvane::core
