#include "router/pidfile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace orvane::router {
namespace {

// A child that waits to be signalled; reaped (and killed, if need be) at the end.
struct Child {
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Whether it ended from SIGTERM within 5 s.
  bool terminated() {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
      }
      ::usleep(50'000);
    }
    return false;
  }
  std::string record(int port, long startDelta = 0) {
    return fmt::format("{} {} {}", pid, *processStartTime(pid) + startDelta, port);
  }
  bool reaped = false;
};

TEST(RouterPidFile, RecordsParse) {
  EXPECT_EQ(parseRouterRecord("123 456 7079")->startTime, 456u);
  EXPECT_EQ(parseRouterRecord(" 123 456 0\n")->port, 0);
  for (const char* bad : {"", "123", "123 456", "1 456 7079", "x 456 7079", "123 456 7079 9",
                          "-5 456 7079", "123 -1 7079"}) {
    EXPECT_FALSE(parseRouterRecord(bad)) << bad;
  }
  ASSERT_TRUE(processStartTime(::getpid()));
  EXPECT_FALSE(processStartTime(0));
  // A command name with blanks and parentheses does not shift the fields.
  testing::TempDir proc;
  proc.write("42/stat",
             "42 (a) b (c) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10\n");
  EXPECT_EQ(processStartTime(42, proc.path()), 987654u);
}

// A pid alone may name a stranger after the router died and the number was
// reused: only the recorded process (same start time) is ever signalled.
TEST(RouterPidFile, OnlyTheRecordedProcessIsSignalled) {
  testing::TempDir dir;
  const std::string path = dir.file("router-p.pid");
  Child stranger;
  ASSERT_GT(stranger.pid, 0);
  for (const std::string& text :
       {std::string("garbage"), std::string("1"), std::to_string(stranger.pid),
        stranger.record(7079, 1), fmt::format("{} 0 7079", ::getpid())}) {
    SCOPED_TRACE(text);
    dir.write("router-p.pid", text);
    reapStaleRouter(path);
    EXPECT_EQ(::kill(stranger.pid, 0), 0);
  }
  dir.write("router-p.pid", stranger.record(7079));
  reapStaleRouter(path);
  EXPECT_TRUE(stranger.terminated());
}

TEST(RouterPidFile, WrittenAndRemovedOnlyByItsRouter) {
  testing::TempDir dir;
  const std::string path = dir.file("sub/router-q.pid");
  ASSERT_TRUE(writeRouterPidFile(path, 7079));
  auto mine = readRouterRecord(path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->pid, ::getpid());
  EXPECT_EQ(mine->port, 7079);
  EXPECT_TRUE(isLiveRouter(*mine));
  EXPECT_EQ(testing::fileMode(path) & 0777, 0600u);
  dir.write("sub/router-q.pid", "12345 1 7079");  // a successor's: left alone
  removeRouterPidFile(path);
  EXPECT_EQ(dir.read("sub/router-q.pid"), "12345 1 7079");
  ASSERT_TRUE(writeRouterPidFile(path, 7079));
  removeRouterPidFile(path);
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
}

// `orvane stop` ends the routers of the daemon it stops, and only those.
TEST(RouterPidFile, StopRoutersOfOnePort) {
  testing::TempDir dir;
  Child a, b, stranger;
  dir.write("router-a.pid", a.record(7079));
  dir.write("router-b.pid", b.record(7064));
  dir.write("router-c.pid", stranger.record(7079, 1));
  dir.write("router-d.pid", "garbage");
  dir.write("notes.pid", a.record(7079));
  EXPECT_EQ(stopRouters(dir.path(), 7079), std::vector<pid_t>{a.pid});
  EXPECT_TRUE(a.terminated());
  EXPECT_EQ(::kill(b.pid, 0), 0);
  EXPECT_EQ(stopRouters(dir.path(), std::nullopt), std::vector<pid_t>{b.pid});
  EXPECT_TRUE(b.terminated());
  EXPECT_EQ(::kill(stranger.pid, 0), 0);
}

}  // namespace
}  // namespace orvane::router
