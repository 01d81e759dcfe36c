/*
 * Tests the lock against a second process holding it through the flock command: returned results,
 * the timeout, release when the holder is killed, non-reentrancy, and a missing directory.
 */
#include "base/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another process holding the lock (util-linux flock), until killed or done.
pid_t holdLock(const std::string& path, const char* seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // so the test can end the holder and its sleep together
    execlp("flock", "flock", "-x", "-o", path.c_str(), "sleep", seconds,
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the holder really has it.
  while (withFileLock(path, 1ms, [] { return Result<>{}; })) std::this_thread::sleep_for(2ms);
  return pid;
}

TEST(FileLock, RunsTheFunctionAndReturnsItsResult) {
  testing::TempDir dir;
  int calls = 0;
  auto ok = withFileLock(dir.file("l"), 0ms, [&]() -> Result<> {
    ++calls;
    return {};
  });
  EXPECT_TRUE(ok);
  // The callback's error comes back without any added context.
  auto bad = withFileLock(dir.file("l"), 0ms, []() -> Result<> { return fail("inner"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "inner");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testing::fileMode(dir.file("l")), 0644u);
}

TEST(FileLock, TimesOutWhileAnotherProcessHoldsIt) {
  testing::TempDir dir;
  std::string path = dir.file("held.lock");
  pid_t holder = holdLock(path, "5");
  auto start = Clock::now();
  auto r = withFileLock(path, 200ms, [] { return Result<>{}; });
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WithFileLock: timed out waiting for " + path);
  // The call must take at least the limit, because the deadline is tested only after failed
  // attempts, and far less than the 5-second hold.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  // A negative pid signals the holder's whole process group, so the sleep dies as well.
  kill(-holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST(FileLock, KilledHolderReleasesAtOnce) {
  testing::TempDir dir;
  std::string path = dir.file("held.lock");
  pid_t holder = holdLock(path, "30");
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    kill(-holder, SIGKILL);
  });
  auto start = Clock::now();
  // The 5-second limit far exceeds the 100 ms kill delay. Finishing under 2 s shows the lock was
  // released when the holder died, not after its 30-second sleep.
  auto r = withFileLock(path, 5s, [] { return Result<>{}; });
  auto took = Clock::now() - start;
  killer.join();
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(r);
  EXPECT_LT(took, 2s);
}

TEST(FileLock, NotReentrantAndMissingDirectoryFails) {
  testing::TempDir dir;
  std::string path = dir.file("l");
  // The inner call opens a second file description, so it competes with the outer lock and times
  // out after 50 ms. Its error becomes the outer result.
  auto outer =
      withFileLock(path, 0ms, [&] { return withFileLock(path, 50ms, [] { return Result<>{}; }); });
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message(), "WithFileLock: timed out waiting for " + path);

  // open does not create missing parent directories, so the error carries ENOENT's text.
  auto missing = withFileLock(dir.file("no/dir/l"), 0ms, [] { return Result<>{}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("no/dir/l") + ": no such file or directory");
}

}  // namespace
}  // namespace orvane
