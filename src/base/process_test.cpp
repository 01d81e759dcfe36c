#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.h"

namespace orvane::proc {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputStatusAndInput) {
  auto r = run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  auto r =
      run({"sh", "-c", "pwd; echo $ONLY"},
          {.cwd = dir.path(), .env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, dir.path() + "\n1\n");
  auto missing = run({"true"}, {.cwd = dir.path() + "/nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + dir.path() + "/nope: no such file or directory");
}

TEST(Process, TimeLimitKillsTheChildAndItsSession) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipes open; the session kill must end it too.
  auto r = run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = 200ms, .session = Session::New});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(describeFailure(*r, 200ms), "timed out after 200ms");
}

TEST(Process, BackgroundChildrenHoldingPipesDoNotBlock) {
  auto start = std::chrono::steady_clock::now();
  auto r = run({"sh", "-c", "sleep 5 & echo done"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Process, SignalsAndMissingProgramsAreReported) {
  auto r = run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(describeFailure(*r, 0ms), "signal: terminated");

  auto missing = run({"no-such-program-orvane"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-program-orvane\": executable file not found in $PATH");

  auto checked = runChecked({"sh", "-c", "echo 'fatal: broken' >&2; echo more >&2; exit 128"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "exit status 128: fatal: broken");
}

TEST(Process, EarlyExitWhileWritingInputIsNotFatal) {
  std::string big(4 << 20, 'x');
  auto r = run({"true"}, {.input = big});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
}

}  // namespace
}  // namespace orvane::proc
