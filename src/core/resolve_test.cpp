/*
 * Pins how Project finds the task a command acts on. `coordinatesOf` is compared against real
 * worktrees from `git::createWorktree`, and `resolveTaskByID` is run against backlog statuses and
 * leftover worktrees. `findCurrentBranchTask` is checked against checked-out branches, and
 * `findActiveByStatus` and `resolveActiveTask` against a scripted UI that records every question.
 * The lookup order is exercised end to end: explicit id, then current branch, then the tracked
 * table, then the backlog scan. `hydrateFromMeta` and `isAlreadyReset` are checked case by case,
 * each test first setting up backlog, branches, worktrees and records in a fresh TestProject.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "backlog/parser.h"
#include "core/console_ui.h"
#include "core/project.h"
#include "core/recovery.h"
#include "core/test_project.h"
#include "git/worktree.h"
#include "support/test_support.h"

namespace orvane::core {
namespace {

// Answers selections from a script and remembers what it was asked.
class ScriptedUI final : public UI {
 public:
  // Defaults to an empty answer, which choose treats as no choice. Tests set a label or a failure
  // instead.
  Result<std::string> answer = std::string();
  // Each select call is appended with its title and options, so a test can assert both what was
  // asked and that nothing was.
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;

  // The other prompts never block: confirm says yes and input returns its default.
  Result<bool> confirm(const std::string&, const std::string&) override { return true; }
  Result<std::string> input(const std::string&, const std::string& d) override { return d; }
  Result<std::string> select(const std::string& title,
                             const std::vector<std::string>& options) override {
    asked.emplace_back(title, options);
    return answer;
  }
  void notify(const std::string&, const std::string&) override {}
  void setStatus(const std::string&, const std::string&) override {}
};

// Lines: 4 list, 5 a1b2c3, 7 b2c3d4, 8 c3d4e5, 9 d4e5f6, 10 e5f6a7, 11 f6a7b8.
constexpr const char* kBacklog =
    "---\nrunner: tmux\n---\n"
    "### Work <!-- id:l1 -->\n"
    "- [~] Fix login <!-- id:a1b2c3 -->\n"
    "  > Make the redirect work.\n"
    "- [?] Polish UI <!-- id:b2c3d4 -->\n"
    "- [ ] Half discarded <!-- id:c3d4e5 -->\n"
    "- [ ] Never started <!-- id:d4e5f6 -->\n"
    "- [x] Shipped <!-- id:e5f6a7 -->\n"
    "- [x] Shipped, worktree kept <!-- id:f6a7b8 -->\n";

class Resolve : public TestProject {
 protected:
  // An optional cwd lets git run from inside a worktree, which is where findCurrentBranchTask
  // reads the branch.
  std::unique_ptr<Project> makeProject(const std::string& cwd = "") {
    Deps d = deps();
    if (!cwd.empty()) d.cwd = cwd;
    d.ui = std::make_unique<ConsoleUI>();
    return std::make_unique<Project>(std::move(d));
  }
  // ASSERT inside a helper only returns from the helper, so the calling test goes on after a
  // failed write.
  void writeRecord(const TrackedTask& t) const { ASSERT_TRUE(writeTaskMeta(home.path(), t)); }
};

TEST_F(Resolve, CoordinatesMatchWhatDispatchCreates) {
  auto project = makeProject();
  // Titles with non-ASCII letters and punctuation check that coordinatesOf derives the same slug
  // as createWorktree does.
  for (auto [id, title] : {std::pair{"a1b2c3", "Fix login — ÉCOLE #2"}, {"b2c3d4", "—!?"}}) {
    SCOPED_TRACE(title);
    auto wt = git::createWorktree(repo, worktreeBase(), id, title, "");
    ASSERT_TRUE(wt) << wt.error().message();
    TaskCoordinates c = project->coordinatesOf(id, title);
    EXPECT_EQ(c.branch, wt->branch);
    EXPECT_EQ(c.worktreePath, wt->path);
  }
  // A title of punctuation only yields no slug, so the directory is named by the bare id with no
  // trailing hyphen.
  EXPECT_EQ(project->coordinatesOf("b2c3d4", "—!?").worktreePath, worktreeBase() + "/b2c3d4");
  // A plain title gives the lowercased, hyphen-joined slug after the id.
  EXPECT_EQ(project->coordinatesOf("a1b2c3", "Fix login").branch, "task/a1b2c3-fix-login");
}

TEST_F(Resolve, ByIDFollowsStatusAndWorktree) {
  writeBacklog(kBacklog);
  auto project = makeProject();
  // Only these two worktree directories are created; the other cases rely on their absence.
  std::filesystem::create_directories(
      project->coordinatesOf("c3d4e5", "Half discarded").worktreePath);
  std::filesystem::create_directories(
      project->coordinatesOf("f6a7b8", "Shipped, worktree kept").worktreePath);
  struct Case {
    const char* id;
    std::optional<int> line;  // none: not found
  };
  for (const Case& c : {Case{"a1b2c3", 5},      // doing, no worktree
                        Case{"b2c3d4", 7},      // review, no worktree
                        Case{"c3d4e5", 8},      // todo, worktree left by a half discard
                        Case{"d4e5f6", {}},     // todo, no worktree
                        Case{"e5f6a7", {}},     // done, no worktree
                        Case{"f6a7b8", 11},     // done, worktree not cleaned yet
                        Case{"zzzzzz", {}}}) {  // not in the backlog
    SCOPED_TRACE(c.id);
    auto got = project->resolveTaskByID(c.id);
    ASSERT_EQ(got.has_value(), c.line.has_value());
    if (!got) continue;
    EXPECT_EQ(got->taskID, c.id);
    EXPECT_EQ(got->lineNumber, *c.line);
    TaskCoordinates where = project->coordinatesOf(got->taskID, got->title);
    EXPECT_EQ(got->branch, where.branch);
    EXPECT_EQ(got->worktreePath, where.worktreePath);
  }
  auto login = project->resolveTaskByID("a1b2c3");
  ASSERT_TRUE(login);
  // No record exists for this id, so hydration adds nothing and every agent field stays empty.
  EXPECT_EQ(*login, (TrackedTask{.taskID = "a1b2c3",
                                 .title = "Fix login",
                                 .lineNumber = 5,
                                 .branch = "task/a1b2c3-fix-login",
                                 .worktreePath = worktreeBase() + "/a1b2c3-fix-login"}));
}

TEST_F(Resolve, FirstTaskWithTheIDDecides) {
  writeBacklog("### L\n- [ ] Copy <!-- id:a1b2c3 -->\n- [~] Original <!-- id:a1b2c3 -->\n");
  auto project = makeProject();
  EXPECT_FALSE(project->resolveTaskByID("a1b2c3"));
  EXPECT_FALSE(project->isAlreadyReset("zzz"));
  EXPECT_TRUE(project->isAlreadyReset("a1b2c3"));
}

TEST_F(Resolve, UnreadableBacklogResolvesNothing) {
  ScriptedUI ui;
  auto project = makeProject();
  // No backlog at all, then one whose front matter the parser rejects.
  for (const char* text : {"", "---\nrunner: screen\n---\n### L\n- [~] T <!-- id:a1b2c3 -->\n"}) {
    if (*text) writeBacklog(text);
    EXPECT_FALSE(project->resolveTaskByID("a1b2c3"));
    EXPECT_FALSE(project->findActiveByStatus(ui));
    EXPECT_FALSE(project->resolveActiveTask(ui, ""));
    EXPECT_FALSE(project->isAlreadyReset("a1b2c3"));
  }
  // An unreadable backlog reads as empty in every lookup, and no question ever reaches the UI.
  EXPECT_TRUE(ui.asked.empty());
}

TEST_F(Resolve, CurrentBranchFromInsideAWorktree) {
  writeBacklog(kBacklog);
  std::string wt = worktree("a1b2c3", "Fix login");
  std::filesystem::create_directories(wt + "/src/deep");
  ScriptedUI ui;

  // From the worktree root and from a subdirectory alike, `git branch --show-current` gives the
  // task branch, whose hex id then resolves through the backlog.
  for (const std::string& cwd : {wt, wt + "/src/deep"}) {
    SCOPED_TRACE(cwd);
    auto project = makeProject(cwd);
    auto got = project->findCurrentBranchTask();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->taskID, "a1b2c3");
    // Two tasks are active, yet the branch settles it without a question.
    auto active = project->resolveActiveTask(ui, "");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->taskID, "a1b2c3");
    EXPECT_EQ(active->worktreePath, wt);
  }
  EXPECT_TRUE(ui.asked.empty());
  // An explicit id wins over the branch.
  auto other = makeProject(wt)->resolveActiveTask(ui, "b2c3d4");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->taskID, "b2c3d4");
  // An explicit id that resolves to nothing gives nothing; the current branch is not tried as a
  // fallback.
  EXPECT_FALSE(makeProject(wt)->resolveActiveTask(ui, "d4e5f6"));
}

TEST_F(Resolve, BranchesThatNameNoTask) {
  writeBacklog(kBacklog);
  testing::TempDir plain;
  // Checked out in the main repository; empty: a detached HEAD.
  for (const char* branch :
       {"main", "task/zz-not-hex", "feature/a1b2c3-fix-login", "task/abcdef-unknown", ""}) {
    SCOPED_TRACE(branch);
    if (*branch) {
      testing::sh(std::string("git checkout -q -B '") + branch + "'", repo);
    } else {
      testing::sh("git checkout -q --detach", repo);
    }
    EXPECT_FALSE(makeProject()->findCurrentBranchTask());
  }
  // A plain temporary directory is not a repository, so the git call fails and nothing is found.
  EXPECT_FALSE(makeProject(plain.path())->findCurrentBranchTask());
  // The id is the hexadecimal run: "task/a1b2c3x" still names a1b2c3.
  testing::sh("git checkout -q -B task/a1b2c3xyz", repo);
  auto got = makeProject()->findCurrentBranchTask();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->taskID, "a1b2c3");
}

TEST_F(Resolve, ActiveByStatusAsksAmongSeveral) {
  writeBacklog(kBacklog);
  auto project = makeProject();
  const std::vector<std::string> labels = {"Fix login (task/a1b2c3-fix-login)",
                                           "Polish UI (task/b2c3d4-polish-ui)"};
  // Dispatched once: one has its branch left, the other its record.
  testing::sh("git branch task/a1b2c3-fix-login", repo);
  writeRecord({.taskID = "b2c3d4", .agentHandle = "%2"});

  // The console takes the first in file order, and neither worktree exists.
  ConsoleUI console;
  auto first = project->resolveActiveTask(console, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->taskID, "a1b2c3");

  struct Case {
    Result<std::string> answer;
    std::optional<std::string> id;
  };
  // An answer must equal a label exactly. An empty answer, an unknown label and a UI failure each
  // yield nothing, yet the question is still asked once.
  const std::vector<Case> cases = {
      {labels[1], "b2c3d4"},
      {labels[0], "a1b2c3"},
      {std::string(), std::nullopt},
      {std::string("Something else (task/x)"), std::nullopt},
      {fail("no terminal"), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedUI ui;
    ui.answer = c.answer;
    auto got = project->findActiveByStatus(ui);
    ASSERT_EQ(ui.asked.size(), 1u);
    EXPECT_EQ(ui.asked[0].first, "Which task?");
    // Labels are the title followed by the branch in parentheses, in backlog order.
    EXPECT_EQ(ui.asked[0].second, labels);
    ASSERT_EQ(got.has_value(), c.id.has_value());
    if (got) {
      EXPECT_EQ(got->taskID, *c.id);
    }
  }
}

// With exactly one candidate no question is asked, and the agent fields arrive from the record
// through hydration.
TEST_F(Resolve, ActiveByStatusWithOneOrNone) {
  ScriptedUI ui;
  auto project = makeProject();
  writeBacklog("### L\n- [ ] A <!-- id:a1 -->\n- [x] B <!-- id:b2 -->\n");
  EXPECT_FALSE(project->findActiveByStatus(ui));
  writeBacklog("### L\n- [ ] A <!-- id:a1 -->\n- [?] B <!-- id:b2 -->\n");
  writeRecord({.taskID = "b2", .agentHandle = "%7", .runnerKind = "tmux", .agentID = "codex"});
  auto got = project->findActiveByStatus(ui);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->taskID, "b2");
  EXPECT_EQ(got->agentHandle, "%7");
  EXPECT_EQ(got->agentID, "codex");
  EXPECT_TRUE(ui.asked.empty());
}

// Status lines anyone can type, like the starter backlog's format examples,
// are not active work unless orvane has something for the task.
TEST_F(Resolve, OnlyTasksWithAFootprintAreActive) {
  // The three footprints here are a record, a worktree at the computed path, and a branch named
  // for the id whose slug no longer matches the title.
  writeBacklog(
      "### Examples <!-- id:l1 -->\n"
      "- [~] Example doing <!-- id:a1a1a1 -->\n"
      "- [?] Example review <!-- id:b2b2b2 -->\n"
      "### Work <!-- id:l2 -->\n"
      "- [~] By record <!-- id:c3c3c3 -->\n"
      "- [?] By worktree <!-- id:d4d4d4 -->\n"
      "- [~] By branch, title edited since <!-- id:e5e5e5 -->\n");
  auto project = makeProject();
  writeRecord({.taskID = "c3c3c3", .agentHandle = "%3"});
  std::filesystem::create_directories(project->coordinatesOf("d4d4d4", "By worktree").worktreePath);
  // This slug differs from what the current title would give, so only a lookup by id, not by full
  // branch name, finds it.
  testing::sh("git branch task/e5e5e5-by-branch", repo);

  auto file = backlog::parseTasks(root.file("app/TODO.md"));
  ASSERT_TRUE(file);
  std::map<std::string, bool> footprint;
  TaskBranchIndex branches = project->taskBranchIndex();
  for (const auto& list : file->lists) {
    for (const auto& task : list.tasks) {
      footprint[task.id] = project->hasTaskFootprint(task, branches);
      // The overload without a prebuilt index must agree with the one that takes it.
      EXPECT_EQ(project->hasTaskFootprint(task), footprint[task.id]) << task.id;
    }
  }
  EXPECT_EQ(footprint, (std::map<std::string, bool>{{"a1a1a1", false},
                                                    {"b2b2b2", false},
                                                    {"c3c3c3", true},
                                                    {"d4d4d4", true},
                                                    {"e5e5e5", true}}));

  ScriptedUI ui;
  // The label shows the branch computed from the current title, not the shorter branch that exists
  // in git.
  ui.answer =
      std::string("By branch, title edited since (task/e5e5e5-by-branch-title-edited-since)");
  auto picked = project->findActiveByStatus(ui);
  ASSERT_EQ(ui.asked.size(), 1u);
  EXPECT_EQ(ui.asked[0].second,
            (std::vector<std::string>{
                "By record (task/c3c3c3-by-record)", "By worktree (task/d4d4d4-by-worktree)",
                "By branch, title edited since (task/e5e5e5-by-branch-title-edited-since)"}));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->taskID, "e5e5e5");
  ConsoleUI console;
  // The console takes the first candidate, c3c3c3. The examples are never candidates because they
  // lack any footprint.
  EXPECT_EQ(project->resolveActiveTask(console, "")->taskID, "c3c3c3");
  // Named by id, an example is still found, as before.
  EXPECT_EQ(project->resolveActiveTask(console, "b2b2b2")->taskID, "b2b2b2");

  // Nothing dispatched at all: nothing active.
  writeBacklog("### Examples <!-- id:l1 -->\n- [~] Example <!-- id:a1a1a1 -->\n");
  EXPECT_FALSE(project->findActiveByStatus(console));
}

// The index reads git lazily on its first lookup and then keeps that result; a new taskBranchIndex
// call reads git again.
TEST_F(Resolve, BranchIndexIsReadOnceOnFirstUse) {
  auto project = makeProject();
  TaskBranchIndex branches = project->taskBranchIndex();
  testing::sh("git branch task/a1b2c3-one", repo);
  EXPECT_TRUE(branches.contains("a1b2c3"));  // read now, not when made
  testing::sh("git branch task/b2c3d4-two", repo);
  EXPECT_FALSE(branches.contains("b2c3d4"));  // reused
  EXPECT_TRUE(project->taskBranchIndex().contains("b2c3d4"));
}

TEST_F(Resolve, TrackedTableBeforeTheBacklog) {
  writeBacklog(kBacklog);
  worktree("a1b2c3", "Fix login");
  worktree("b2c3d4", "Polish UI");
  writeRecord({.taskID = "a1b2c3", .agentHandle = "%1", .agentID = "claude"});
  auto project = makeProject();
  // Recovery fills the table: a1b2c3 under %1 and b2c3d4 under recovered-b2c3d4.
  ASSERT_EQ(*Recovery(*project).run(), 2);

  // The table's entry is returned as it is, before the backlog is read.
  writeBacklog("### L\n");
  // The backlog now holds no tasks, so finding a1b2c3 with its handle and title shows the table
  // answered first.
  auto byID = project->resolveTaskByID("a1b2c3");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->agentHandle, "%1");
  EXPECT_EQ(byID->title, "Fix login");

  ScriptedUI ui;
  ui.answer = std::string("Polish UI (task/b2c3d4-polish-ui)");
  auto chosen = project->resolveActiveTask(ui, "");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->taskID, "b2c3d4");
  ASSERT_EQ(ui.asked.size(), 1u);
  EXPECT_EQ(ui.asked[0].first, "Which task?");
  auto offered = ui.asked[0].second;
  // Sorted because the offer follows the table's iteration order, keyed by handle, rather than
  // backlog order.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"Fix login (task/a1b2c3-fix-login)",
                                               "Polish UI (task/b2c3d4-polish-ui)"}));
  // A failing select yields nothing; there is no fallback to the backlog scan.
  ui.answer = fail("closed");
  EXPECT_FALSE(project->resolveActiveTask(ui, ""));
}

// A single tracked entry is returned with no question asked, and it keeps its empty handle.
TEST_F(Resolve, OneTrackedTaskNeedsNoQuestion) {
  writeBacklog(kBacklog);
  worktree("b2c3d4", "Polish UI");
  auto project = makeProject();
  ASSERT_EQ(*Recovery(*project).run(), 1);
  ScriptedUI ui;
  auto got = project->resolveActiveTask(ui, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->taskID, "b2c3d4");
  EXPECT_EQ(got->agentHandle, "");
  EXPECT_EQ(project->tracked().count("recovered-b2c3d4"), 1u);
  EXPECT_TRUE(ui.asked.empty());
}

TEST_F(Resolve, HydrateFillsOnlyEmptyFields) {
  // The record differs from the bare task in every field. Only baseBranch, agentHandle,
  // runnerKind, agentID and agentLabel may flow in, and only where the task's field is empty.
  const TrackedTask record{.taskID = "a1",
                           .title = "Recorded title",
                           .lineNumber = 99,
                           .branch = "task/a1-recorded",
                           .baseBranch = "develop",
                           .worktreePath = "/recorded",
                           .agentHandle = "%3",
                           .runnerKind = "tmux",
                           .agentID = "claude",
                           .agentLabel = "Claude",
                           .listID = "l9",
                           .orchestratorHandle = "main",
                           .orchestratorRunnerKind = "tmux"};
  writeRecord(record);
  const TrackedTask bare{
      .taskID = "a1", .title = "T", .lineNumber = 4, .branch = "task/a1-t", .worktreePath = "/w"};
  auto project = makeProject();

  TrackedTask filled = bare;
  filled.baseBranch = "develop";
  filled.agentHandle = "%3";
  filled.runnerKind = "tmux";
  filled.agentID = "claude";
  filled.agentLabel = "Claude";

  // An agent id without a handle still causes the record to be read, but the task keeps codex.
  TrackedTask ownID = bare;
  ownID.agentID = "codex";
  TrackedTask ownIDFilled = filled;
  ownIDFilled.agentID = "codex";

  // With both agent id and handle set the record is never read, so even agentLabel and baseBranch
  // stay empty.
  TrackedTask complete = bare;
  complete.agentID = "codex";
  complete.agentHandle = "%8";

  struct Case {
    const char* name;
    TrackedTask in, want;
  };
  for (const Case& c : {Case{"bare", bare, filled}, Case{"own agent id", ownID, ownIDFilled},
                        Case{"agent known: record not read", complete, complete}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project->hydrateFromMeta(c.in), c.want);
  }

  // No record, or one that does not decode, leaves the task as it is.
  TrackedTask other = bare;
  other.taskID = "b2";
  EXPECT_EQ(project->hydrateFromMeta(other), other);
  home.write(".orvane/tasks/b2/meta.json", "{not json");
  EXPECT_EQ(project->hydrateFromMeta(other), other);
}

TEST_F(Resolve, AlreadyReset) {
  writeBacklog(kBacklog);
  auto project = makeProject();
  std::filesystem::create_directories(
      project->coordinatesOf("c3d4e5", "Half discarded").worktreePath);
  struct Case {
    const char* id;
    bool reset;
  };
  for (const Case& c : {Case{"d4e5f6", true},   // todo, no worktree
                        Case{"c3d4e5", false},  // todo, worktree still there
                        Case{"a1b2c3", false},  // doing
                        Case{"e5f6a7", false},  // done
                        Case{"zzzzzz", false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(project->isAlreadyReset(c.id), c.reset);
  }
}

}  // namespace
}  // namespace orvane::core
