/*
 * Tests encoding, round trip, file modes and decoding failures of the task record in a temporary
 * home directory.
 */
#include "core/meta.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvane::core {
namespace {

TEST(Meta, EncodesInFieldOrderWithoutEmptyOptionals) {
  // baseBranch, agentLabel, listId and both orchestrator fields are empty here, so the expected
  // text has no such keys.
  TrackedTask t{.taskID = "k3x9q2",
                .title = "Fix \"login\"",
                .lineNumber = 12,
                .branch = "task/k3x9q2-fix-login",
                .worktreePath = "/src/worktree-app/k3x9q2-fix-login",
                .agentHandle = "orvane-k3x9q2:0.0",
                .runnerKind = "tmux",
                .agentID = "claude"};
  // The escaped quotes, lineNumber right after title and the absence of a final newline are all
  // part of the expected bytes.
  EXPECT_EQ(encodeTaskMeta(t),
            "{\n  \"taskId\": \"k3x9q2\",\n  \"title\": \"Fix \\\"login\\\"\",\n"
            "  \"lineNumber\": 12,\n  \"branch\": \"task/k3x9q2-fix-login\",\n"
            "  \"worktreePath\": \"/src/worktree-app/k3x9q2-fix-login\",\n"
            "  \"agentHandle\": \"orvane-k3x9q2:0.0\",\n  \"runnerKind\": \"tmux\",\n"
            "  \"agentId\": \"claude\"\n}");
}

TEST(Meta, RoundTripAndDelete) {
  testing::TempDir home;
  TrackedTask t{.taskID = "a1",
                .title = "T",
                .lineNumber = 3,
                .branch = "task/a1-t",
                .baseBranch = "main",
                .worktreePath = "/w",
                .agentHandle = "h",
                .listID = "l1",
                .orchestratorHandle = "main",
                .orchestratorRunnerKind = "tmux"};
  ASSERT_TRUE(writeTaskMeta(home.path(), t));
  // The task directory gets 0750 and meta.json gets 0600.
  EXPECT_EQ(testing::fileMode(home.file(".orvane/tasks/a1")), 0750u);
  EXPECT_EQ(testing::fileMode(home.file(".orvane/tasks/a1/meta.json")), 0600u);
  auto back = readTaskMeta(home.path(), "a1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, t);
  EXPECT_EQ(*resolveListIDByTask(home.path(), "a1"), "l1");

  ASSERT_TRUE(deleteTaskMeta(home.path(), "a1"));
  // The second delete finds no file and still succeeds.
  ASSERT_TRUE(deleteTaskMeta(home.path(), "a1"));
  // The read succeeds but holds no record.
  EXPECT_FALSE(*readTaskMeta(home.path(), "a1"));
  EXPECT_EQ(*resolveListIDByTask(home.path(), "a1"), "");
}

TEST(Meta, BadRecords) {
  testing::TempDir home;
  const std::string path = home.file(".orvane/tasks/b1/meta.json");
  home.write(".orvane/tasks/b1/meta.json", "not json");
  auto r = readTaskMeta(home.path(), "b1");
  ASSERT_FALSE(r);
  // rfind at position 0 checks that the message starts with the wrapped prefix; the parser's own
  // text follows it.
  EXPECT_EQ(r.error().message().rfind("unmarshal meta " + path + ": ", 0), 0u);
  home.write(".orvane/tasks/b1/meta.json", R"({"taskId":"b1","lineNumber":"7"})");
  // A lineNumber given as a string fails the whole read.
  EXPECT_FALSE(readTaskMeta(home.path(), "b1"));
  home.write(".orvane/tasks/b1/meta.json", R"({"taskId":"b1","extra":[1],"lineNumber":7})");
  // An unknown key is ignored, and fields absent from the file stay empty.
  auto lenient = readTaskMeta(home.path(), "b1");
  ASSERT_TRUE(lenient && *lenient);
  EXPECT_EQ((*lenient)->lineNumber, 7);
  EXPECT_EQ((*lenient)->branch, "");
}

}  // namespace
}  // namespace orvane::core
