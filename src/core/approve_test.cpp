// Approve on a real repository: one squash commit with the done row, the
// task forgotten and its pane closed; every refusal leaves HEAD, the index
// and the files as they were.
#include "core/approve.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "core/errors.h"
#include "core/recovery.h"
#include "core/test_doubles.h"
#include "core/test_project.h"

namespace orvane::core {
namespace {

using fakes::FakeRunner;
using fakes::Notice;
using fakes::RecordingUI;
using testing::sh;

// The backlog holds one list, the in-progress task a1b2c3 ("[~]") and an open task b2c3d4 that
// approval must leave alone.
constexpr const char* kBacklog =
    "### Work <!-- id:l1 -->\n"
    "- [~] Add greeting <!-- id:a1b2c3 -->\n"
    "- [ ] Later <!-- id:b2c3d4 -->\n";
// The row expected after approval: checked, with the agent id and the base branch it was merged
// into.
constexpr const char* kDone = "- [x] Add greeting <!-- id:a1b2c3 agent:fake branch:main -->\n";

// The fixture shares the class's name, which is why the helper below has to write core::Approve.
class Approve : public TestProject {
 protected:
  void SetUp() override {
    TestProject::SetUp();
    commitBacklog(kBacklog);
    // The branch gets one commit adding hello.txt, the work that approval has to merge.
    wt = worktree("a1b2c3", "Add greeting");
    sh("echo hello > hello.txt && git add -A && git commit -qm greet", wt);
    // The record's handle "pane-1" is what the fake runner must later report as closed.
    ASSERT_TRUE(writeTaskMeta(
        home.path(),
        {.taskID = "a1b2c3", .title = "Add greeting", .agentHandle = "pane-1", .agentID = "fake"}));
  }

  // A Project over `workDir` (the main checkout when empty) that tracks the
  // task, as the daemon's does.
  void makeProject(const std::string& workDir = "") {
    auto u = std::make_unique<RecordingUI>();
    auto r = std::make_unique<FakeRunner>();
    // The raw pointers are taken before ownership moves into Deps; they stay valid as long as
    // `project` lives.
    ui = u.get();
    runner = r.get();
    Deps d = deps();
    d.workDir = workDir;
    d.ui = std::move(u);
    d.runner = std::move(r);
    project = std::make_unique<Project>(std::move(d));
    // Recovery has to pick up exactly the one recorded task, so that the project tracks it; an
    // error reads as -1 and fails.
    ASSERT_EQ(Recovery(*project).run().value_or(-1), 1);
  }
  Result<> approve(const std::string& id = "a1b2c3") { return core::Approve(*project).run(id); }
  std::string git(const std::string& args, const std::string& dir = "") const {
    // Commands run in the main repository unless a directory is given; only stdout is returned.
    return sh("git " + args, dir.empty() ? repo : dir).out;
  }

  std::string wt;
  std::unique_ptr<Project> project;
  RecordingUI* ui = nullptr;
  FakeRunner* runner = nullptr;
};

TEST_F(Approve, OneCommitWithTheDoneRowAndTheTaskForgotten) {
  makeProject();
  const std::string head = git("rev-parse HEAD");
  writeBacklog(backlog() + "\nAn uncommitted note.\n");

  ASSERT_TRUE(approve());
  EXPECT_EQ(ui->notices,
            (std::vector<Notice>{
                {"Merging \"task/a1b2c3-add-greeting\" into main...", "info"},
                {"Marking task as done...", "info"},
                {"\"Add greeting\" approved and merged. Worktree preserved at " + wt, "info"}}));
  // substr(0, 40) drops rev-parse's newline; a count of 1 means a single squash commit on top of
  // the old head.
  EXPECT_EQ(git("rev-list --count " + head.substr(0, 40) + "..HEAD"), "1\n");
  EXPECT_EQ(git("log -1 --format=%s"), "[a1b2c3] feat: Add greeting\n");
  EXPECT_EQ(git("show HEAD:TODO.md"),
            std::string("### Work <!-- id:l1 -->\n") + kDone +
                "- [ ] Later <!-- id:b2c3d4 -->\n\nAn uncommitted note.\n");
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(runner->closed, std::vector<std::string>{"pane-1"});
  EXPECT_FALSE(files::exists(recordPath("a1b2c3")));
  EXPECT_TRUE(project->tracked().empty());
  // The worktree survives approval; only `clean` removes it.
  EXPECT_TRUE(files::exists(wt + "/hello.txt"));

  // The branch adds nothing any more: a note, and no second commit.
  ASSERT_TRUE(approve());
  // The second run takes the already-approved path: success, with the note as a warning and no new
  // commit.
  EXPECT_EQ(ui->notices.back(),
            (Notice{"\"Add greeting\" merged. already approved — task is done or branch already "
                    "merged, no merge performed",
                    "warning"}));
  EXPECT_EQ(git("rev-list --count " + head.substr(0, 40) + "..HEAD"), "1\n");
}

TEST_F(Approve, RefusalsLeaveTheRepositoryAsItWas) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string id;
    std::string error;  // empty: success without a merge
  };
  const std::vector<Case> cases = {
      {"worktree dirty", [&] { sh("echo more >> hello.txt", wt); }, "a1b2c3",
       "Worktree has uncommitted changes. Commit them in " + wt +
           " before marking for review or approving."},
      {"main dirty",
       [&] {
         root.write("app/seed.txt", "mine\n");
         writeBacklog(backlog() + "note\n");  // the backlog alone would not block
       },
       "a1b2c3",
       "Main has uncommitted changes. Commit or stash them in " + repo +
           " before approving:\n  seed.txt"},
      {"base conflicts",
       [&] {
         root.write("app/hello.txt", "another greeting\n");
         sh("git add hello.txt && git commit -qm other", repo);
       },
       "a1b2c3",
       "Rebase failed — the branch conflicts with main. Resolve manually in the worktree at " + wt +
           " then retry approve."},
      {"declined", [&] { ui->answer = false; }, "a1b2c3", ""},
      {"unknown task", [] {}, "zzz999", "task not found or not in an active state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both checkouts are reset and cleaned so that one case's dirt does not leak into the next.
    sh("git reset -q --hard && git clean -qfd", repo);
    sh("git reset -q --hard && git clean -qfd", wt);
    // A fresh project per case resets the UI's answer, its notices and the runner's record of
    // closed panes.
    makeProject();
    c.prepare();
    // These snapshots, taken after prepare, are what every refusal must leave unchanged.
    const std::string head = git("rev-parse HEAD");
    const std::string status = git("status --porcelain");
    const std::string before = backlog();
    const std::string branchHead = git("rev-parse HEAD", wt);
    const std::string branchStatus = git("status --porcelain", wt);

    auto r = approve(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // An unknown task is reported as a warning; every other refusal is reported as an error.
      EXPECT_EQ(ui->notices.back().level, c.id == "zzz999" ? "warning" : "error");
    }
    EXPECT_EQ(git("rev-parse HEAD"), head);
    EXPECT_EQ(git("status --porcelain"), status);
    EXPECT_EQ(backlog(), before);
    EXPECT_EQ(git("rev-parse HEAD", wt), branchHead);
    EXPECT_EQ(git("status --porcelain", wt), branchStatus);
    EXPECT_TRUE(runner->closed.empty());
    // The record survives every refusal, so the task stays approvable.
    EXPECT_TRUE(files::exists(recordPath("a1b2c3")));
  }
  // Beyond its message, the unknown-task error must be identifiable as ErrTaskNotActive.
  EXPECT_TRUE(errors::is(approve("zzz999").error(), ErrTaskNotActive));
}

// Approved from a linked worktree: the commit lands on its branch, and the
// main checkout's backlog, which the board reads, shows the task done too.
TEST_F(Approve, FromALinkedCheckoutTheMainBacklogIsMarkedToo) {
  const std::string dev = root.file("dev");
  // A linked worktree on a new branch "dev" becomes the work directory, so "dev" is the base.
  sh("git worktree add -q " + dev + " -b dev", repo);
  makeProject(dev);

  ASSERT_TRUE(approve());
  EXPECT_EQ(git("log -1 --format=%s", dev), "[a1b2c3] feat: Add greeting\n");
  // The main checkout's branch gets no new commit; its last one is still the "backlog" commit.
  EXPECT_EQ(git("log -1 --format=%s"), "backlog\n");
  const std::string done = "- [x] Add greeting <!-- id:a1b2c3 agent:fake branch:dev -->\n";
  EXPECT_NE(git("show HEAD:TODO.md", dev).find(done), std::string::npos);
  // The main checkout's backlog file shows the done row too, though nothing is committed there.
  EXPECT_NE(backlog().find(done), std::string::npos) << backlog();
}

// A pane that will not close keeps the record, so `clean` can retry; a pane
// already gone is no problem.
TEST_F(Approve, PaneThatWillNotCloseKeepsTheRecord) {
  struct Case {
    Result<> close;
    bool recordKept;
  };
  // "no server" stands for a close that fails; ErrAgentNotFound is a pane already gone, which
  // counts as closed.
  const Case cases[] = {{fail("no server"), true}, {fail(ErrAgentNotFound), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordKept);
    makeProject();
    runner->closeResult = c.close;
    ASSERT_TRUE(approve());
    EXPECT_EQ(files::exists(recordPath("a1b2c3")), c.recordKept);
    // Said before the approval itself is reported.
    ASSERT_GE(ui->notices.size(), 2u);
    const Notice warning{
        "Couldn't close agent session pane-1: no server. /orvane-clean will retry.", "warning"};
    // The close warning comes just before the final approval notice, and only when the record was
    // kept.
    EXPECT_EQ(ui->notices.end()[-2] == warning, c.recordKept) << ui->notices.end()[-2].message;
    EXPECT_TRUE(project->tracked().empty());
    // Dropping the approval commit lets the next case approve the same task again.
    sh("git reset -q --hard HEAD~1", repo);
  }
}

}  // namespace
}  // namespace orvane::core
