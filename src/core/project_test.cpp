#include "core/project.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvane::core {
namespace {

TEST(Project, DefaultsAndTasksPath) {
  testing::TempDir repo;
  Project project(Deps{.mainRepo = repo.path(), .home = repo.path()});
  EXPECT_EQ(project.deps().workDir, repo.path());
  project.deps().logger("discarded");
  EXPECT_EQ(project.tasksPath(), repo.path() + "/TODO.md");
  repo.write("TODO.local.md", "");
  EXPECT_EQ(project.tasksPath(), repo.path() + "/TODO.local.md");
  EXPECT_TRUE(project.tracked().empty());
  EXPECT_EQ(readLogs(project.deps().home, 0), "");
}

// The table is keyed by pane; a task is dropped by its pane or by its id,
// and an entry added again under its pane replaces the old one.
TEST(Project, TrackedTable) {
  Project project(Deps{});
  project.track("s:%1", {.taskID = "a1", .title = "one"});
  project.trackAll({{"s:%2", {.taskID = "b2"}},
                    {"recovered-b2", {.taskID = "b2"}},
                    {"s:%1", {.taskID = "a1", .title = "again"}}});
  EXPECT_EQ(project.tracked().size(), 3u);
  EXPECT_EQ(project.tracked().at("s:%1").title, "again");
  EXPECT_TRUE(project.isTracked("b2"));

  project.untrackTask("b2");
  EXPECT_FALSE(project.isTracked("b2"));
  EXPECT_EQ(project.tracked().size(), 1u);
  project.untrackHandle("s:%9");
  EXPECT_TRUE(project.isTracked("a1"));
  project.untrackHandle("s:%1");
  EXPECT_TRUE(project.tracked().empty());
}

}  // namespace
}  // namespace orvane::core
