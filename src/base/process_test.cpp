/*
 * Exercises the process helpers by running real shell commands: run with captured output, input,
 * directory, environment, time limit and session; runChecked and runAttached with their error
 * messages; startDetached with its adoption by init and its null streams; and spawn with waitExit
 * and alive. Each test compares exact message text, so changing a helper's wording breaks the
 * matching expectation here.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace orvane::proc {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputStatusAndInput) {
  // The shell copies the stdin "hello" to stdout with no newline, writes "err\n" to stderr and
  // exits 3, so one run checks all three channels and the status.
  auto r = run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // One million bytes on each stream is far more than a pipe's default buffer. A runner that
  // drained stdout fully before reading stderr would block here, because the child would be stuck
  // writing stderr.
  auto r = run({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  // With an explicit env, only ONLY and PATH are set for the child. The expected output is the
  // temp directory followed by "1".
  auto r =
      run({"sh", "-c", "pwd; echo $ONLY"},
          {.cwd = dir.path(), .env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, dir.path() + "\n1\n");
  // A missing working directory is an error of run itself, not a child exit status, and the
  // message names the chdir path.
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
  // A run that times out reports timedOut with exitCode -1. The 5s bound is far below the 30s
  // sleeps, so the test fails if the runner waited for either sleep.
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_LT(took, 5s);
  // describeFailure names the limit it is passed, here 200ms.
  EXPECT_EQ(describeFailure(*r, 200ms), "timed out after 200ms");
}

TEST(Process, BackgroundChildrenHoldingPipesDoNotBlock) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe. run must return once sh exits after "done"
  // rather than waiting for end of file, which would take 5 seconds; hence the 3s bound.
  auto r = run({"sh", "-c", "sleep 5 & echo done"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Process, SignalsAndMissingProgramsAreReported) {
  // The shell kills itself with SIGTERM, so there is no exit code (-1) and the failure text is the
  // signal name.
  auto r = run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(describeFailure(*r, 0ms), "signal: terminated");

  // An unknown program is an error of run rather than a result, and its name is quoted as quote()
  // does.
  auto missing = run({"no-such-program-orvane"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-program-orvane\": executable file not found in $PATH");

  // The expected message for a non-zero exit carries the status and the first stderr line, "fatal:
  // broken", but not "more".
  auto checked = runChecked({"sh", "-c", "echo 'fatal: broken' >&2; echo more >&2; exit 128"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "exit status 128: fatal: broken");
}

TEST(Process, EarlyExitWhileWritingInputIsNotFatal) {
  // This sends 4 MiB of input to a program that never reads it. Writing fails once true exits, yet
  // run must still report exit 0 instead of an error.
  std::string big(4 << 20, 'x');
  auto r = run({"true"}, {.input = big});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Process, AttachedChildrenReportHowTheyEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 2"}, "exit status 2"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"no-such-program-orvane"},
       "exec: \"no-such-program-orvane\": executable file not found in $PATH"},
  };
  // runAttached succeeds only on exit 0. Every other outcome is an error: the describeFailure text
  // or the lookup message.
  for (const auto& c : cases) {
    auto r = runAttached(c.argv);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.argv[0];
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Process, DetachedProgramsBelongToInitWithNullStreams) {
  testing::TempDir dir;
  const std::string report = dir.file("report");
  // The program writes where its streams lead and its pid, then renames the
  // report into place so that it is read whole.
  auto r = startDetached("/bin/sh", {"/bin/sh", "-c",
                                     "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                                     "printf '%s\\n%s\\n' \"$fds\" $$ > \"$1.tmp\"; "
                                     "mv \"$1.tmp\" \"$1\"",
                                     "sh", report});
  ASSERT_TRUE(r) << r.error().message();
  std::string text;
  // startDetached returns without waiting for the program, so the test polls every 10ms for up to
  // 10s. The rename makes the report appear either whole or not at all.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       text.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    text = testing::slurp(report);
  }
  ASSERT_FALSE(text.empty());
  // The report ends with "pid\n". Searching from size-2 skips that final newline and finds the one
  // before the pid line, so the prefix holds the three readlink lines.
  auto lastLine = text.rfind('\n', text.size() - 2);
  EXPECT_EQ(text.substr(0, lastLine + 1), "/dev/null\n/dev/null\n/dev/null\n");
  const pid_t pid = std::stoi(text.substr(lastLine + 1));
  // Not the caller's child: there is nothing to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // The file has no execute permission. posix_spawn's error travels back as the intermediate
  // child's exit status and is reported as "permission denied".
  const std::string plain = dir.write("plain", "not a program");
  auto refused = startDetached(plain, {plain});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fork/exec " + plain + ": permission denied");
}

TEST(Process, WaitExitReapsOnlyWhatEnded) {
  // waitExit returns the raw wait status once the child is reaped; after that, alive reports it
  // gone.
  auto quick = spawn({"true"}, {});
  ASSERT_TRUE(quick);
  auto status = waitExit(*quick, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(alive(*quick));

  auto slow = spawn({"sleep", "30"}, {});
  ASSERT_TRUE(slow);
  // A zero limit polls once and gives nullopt for a running child, which stays alive until it is
  // killed. The last waitExit then reaps it.
  EXPECT_FALSE(waitExit(*slow, 0ms));
  EXPECT_TRUE(alive(*slow));
  ::kill(*slow, SIGKILL);
  EXPECT_TRUE(waitExit(*slow, 10s));
}

}  // namespace
}  // namespace orvane::proc
